/*
 * Checks how a dotted key becomes text: the asked language's pack is tried first, then the Chinese
 * one, and at last the key itself is returned. Most cases use a temporary folder with only a
 * Chinese and an English pack, so other languages exercise the fallback. The in_language() case
 * instead reads the shipped English texts. Tests that depend on the current language set or unset
 * PMR_LANG under an EnvGuard before they build a manager.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/lang_manager.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::base;
using namespace pelmora::core;
namespace fs = std::filesystem;
using pelmora::testing::EnvGuard;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;

// The Chinese pack has keys that the English one lacks, which makes the fallback visible. root
// must be declared before dir, because members are initialised in that order and dir is built from
// root.
struct Locales {
  TempDir root;
  fs::path dir = root / "locales";
  Locales() {
    write_file(dir / "zh-CN.json",
               R"({"strategy": {"status": {"running": "运行中"}}, "greet": "你好 {name}", "only_zh": "仅中文", "a": {"b": 5}})");
    write_file(dir / "en.json", R"({"strategy": {"status": {"running": "Running"}}, "greet": "Hello {name}"})");
  }
};

TEST(LangManager, CurrentLanguageComesFromPmrLang) {
  Locales loc;
  EnvGuard env;
  env.unset("PMR_LANG");
  EXPECT_EQ(LangManager(loc.dir).current_language(), "zh-CN");

  env.set("PMR_LANG", "fr");
  LangManager fr(loc.dir);
  EXPECT_EQ(fr.current_language(), "fr");  // taken without checking
  // There is no fr.json, so the text comes from the Chinese pack.
  EXPECT_EQ(fr.translate("strategy.status.running"), "运行中");
  EXPECT_EQ(fr.translate("nowhere.key"), "nowhere.key");
}

TEST(LangManager, FallsBackToChineseThenToTheKey) {
  Locales loc;
  EnvGuard env;
  env.unset("PMR_LANG");
  LangManager m(loc.dir);
  EXPECT_EQ(m.translate("strategy.status.running", "en"), "Running");
  EXPECT_EQ(m.translate("only_zh", "en"), "仅中文");
  EXPECT_EQ(m.translate("missing.everywhere", "en"), "missing.everywhere");
  EXPECT_EQ(m.translate("a.b"), "5");  // a number leaf becomes its text
}

TEST(LangManager, SetLanguageAcceptsOnlySupportedCodes) {
  Locales loc;
  EnvGuard env;
  env.unset("PMR_LANG");
  LangManager m(loc.dir);
  // A refused code leaves the current language as it was, unlike PMR_LANG, which is taken
  // unchecked.
  EXPECT_FALSE(m.set_language("fr"));
  EXPECT_EQ(m.current_language(), "zh-CN");
  EXPECT_TRUE(m.set_language("en"));
  EXPECT_EQ(m.translate("strategy.status.running"), "Running");
  std::vector<std::string> codes;
  for (auto& [code, row] : m.list_languages().items()) codes.push_back(code);
  EXPECT_EQ(codes, (std::vector<std::string>{"zh-CN", "en", "ja", "ko", "ar"}));
  EXPECT_EQ(m.list_languages()["ar"]["dir"], "rtl");
}

TEST(LangManager, NamedValuesFillPlaceholders) {
  Locales loc;
  LangManager m(loc.dir);
  EXPECT_EQ(m.translate("greet", "en", Json{{"name", "Ann"}}), "Hello Ann");
  // There is no Japanese pack, so the Chinese form is filled, and the number 3 becomes its text.
  EXPECT_EQ(m.translate("greet", "ja", Json{{"name", 3}}), "你好 3");
  EXPECT_EQ(m.translate("greet", "en"), "Hello {name}");  // no values: unchanged
  // Once values are passed, a placeholder without a value is an error and the text is not returned
  // half filled.
  EXPECT_THROW(m.translate("greet", "en", Json{{"other", 1}}), std::invalid_argument);
}

// The engine's own texts in English come from the shipped English locale;
// anything it cannot fill stays the engine's Chinese text.
TEST(LangManager, InLanguageShowsTheEnglishFormOrTheEnginesText) {
  const Json values = {{"intent", "SWITCH_DECISION_MODE"}, {"value", "hybrid"}};
  const std::string chinese = "好的老板,执行指令: SWITCH_DECISION_MODE = hybrid [LIVE]";
  struct Case {
    const char* lang;
    const char* key;
    Json values;
    std::string want;
  };
  // The language code is matched without regard to case and may carry a region, but "english" is
  // not a code. Where translate() would throw for a missing value, in_language() returns the
  // engine's text whole.
  const Case cases[] = {
      {"en", "msg.chat.commandDone", values, "Done: command SWITCH_DECISION_MODE = hybrid [LIVE]"},
      {"EN-us", "msg.chat.commandDone", values, "Done: command SWITCH_DECISION_MODE = hybrid [LIVE]"},
      {"zh-CN", "msg.chat.commandDone", values, chinese},
      {"", "msg.chat.commandDone", values, chinese},
      {"english", "msg.chat.commandDone", values, chinese},
      {"en", "msg.chat.commandDone", Json{{"intent", "X"}}, chinese},  // a value missing
      {"en", "msg.no.such.form", values, chinese},
      {"en", "msg.chat.noRulesFile", Json::object(), "the risk rules file does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.key);
    EXPECT_EQ(in_language(c.lang, c.key, c.values, chinese), c.want);
  }
}

TEST(LangManager, MissingPackIsReadOnceItAppears) {
  Locales loc;
  LangManager m(loc.dir);
  EXPECT_TRUE(m.load("ja").empty());
  EXPECT_EQ(m.translate("strategy.status.running", "ja"), "运行中");
  // The same manager finds the new file, so the earlier miss must not be remembered as an empty
  // pack.
  write_file(loc.dir / "ja.json", R"({"strategy": {"status": {"running": "実行中"}}})");
  EXPECT_EQ(m.translate("strategy.status.running", "ja"), "実行中");
}

TEST(LangManager, DamagedOrUnsafePacksAreEmpty) {
  Locales loc;
  write_file(loc.dir / "ko.json", "{not json");
  write_file(loc.dir / "list.json", "[1, 2]");
  // This pack exists and is valid, so the empty result for "../escape" below comes from the name
  // being refused, not from a missing file.
  write_file(loc.root / "escape.json", R"({"k": "v"})");
  LangManager m(loc.dir);
  EXPECT_TRUE(m.load("ko").empty());
  EXPECT_TRUE(m.load("list").empty());
  EXPECT_TRUE(m.load("../escape").empty());
}
}  // namespace PELMORA_UNITY_ID
