#pragma once
// Writes what changed: decides whether a document rewritten (or a line
// appended) every cycle has to reach its file this time. A document's
// content is what is left when its stamps are set aside: the keys whose
// values follow the clock or name the cycle that made them (a time, a
// cycle's id), and, where the rule says so, the figures that follow the
// quote. A change of content is written at once; a document that differs
// from the last written one in its stamps (or those figures) alone is
// written once `heartbeat_s` has passed since the last write, so a reader
// that judges the writer alive by a stamp or the file's time still sees it
// move at that rate.
//
// The gate keeps, per file, the content last written and the time of that
// write on the engine's monotonic clock; a published file that is not the
// one the gate saw written (replaced or removed by someone else, or moved
// aside as damaged) is written at once.

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/file_identity.hpp"
#include "base/json_fwd.hpp"

namespace pelmora::base {

struct ChangeRule {
  // Key names (at any depth) whose values are stamps: left out of the content.
  std::vector<std::string_view> stamps;
  // Key names (at any depth) whose values are figures that follow the quote:
  // their changes alone wait for the heartbeat.
  std::vector<std::string_view> marks;
  // Every number is such a figure (views of the market whose numbers move
  // with every quote), and so is every run of digits inside a text ("adx=41");
  // the rest of the texts, the flags, keys and list lengths are content.
  bool numbers_are_marks = false;
  // Key names (at any depth) whose numbers are content all the same (an
  // order's ticket).
  std::vector<std::string_view> counted;
  double heartbeat_s = 60.0;
};

// The text with every run of digits (and the decimal points inside it)
// replaced by one '#': "adx=41 at 2695.29" -> "adx=# at #".
std::string digits_masked(const std::string& text);

// The content of `doc` as `rule` sees it: a canonical text with the stamps
// left out and the marks (or every number) replaced by a placeholder.
std::string content_of(const Json& doc, const ChangeRule& rule);
// The content of several documents looked at as one (a record and the
// document it carries): their contents joined by newlines.
std::string joined_content_of(std::initializer_list<const Json*> docs, const ChangeRule& rule);
// Whether the documents' joined content is `content`, told without making
// it: the documents are read up to their first difference.
bool content_is(std::initializer_list<const Json*> docs, const ChangeRule& rule, std::string_view content);
// The same with a content made before joined last: whether the documents'
// joined content, a newline and `tail` is `content`.
bool content_is(std::initializer_list<const Json*> docs, const ChangeRule& rule, std::string_view tail,
                std::string_view content);

// Whether `a` and `b` have the same content as `rule` sees it, told by
// walking both up to their first difference (no content is made). False
// only means not known to be the same: two values with the same content
// may, in rare forms (a NaN), be told apart.
bool same_content(const Json& a, const Json& b, const ChangeRule& rule);
// The same with the member `member` of `a` and `b` themselves (not of the
// maps inside them) set aside in both, as a stamp is: for documents whose
// member is known to write alike elsewhere in them.
bool same_content_apart_from(const Json& a, const Json& b, const ChangeRule& rule, std::string_view member);
// The same for two values of one member of a document: `keys` names the
// member from the top (object keys), so a stamp or mark on the way makes
// any two values the same; a document in which only that member went from
// `a` to `b` keeps its content when this is true.
bool same_member_content(std::initializer_list<std::string_view> keys, const Json& a, const Json& b,
                         const ChangeRule& rule);

class ChangeGate {
 public:
  // Why a document is due: not at all, its content changed (or nothing was
  // written yet), the heartbeat passed, or the file is not the one last
  // written (replaced, removed or moved aside by someone else).
  enum class Due { no, content, heartbeat, file };
  // Whether `doc` has to be written to `path` now. `for_file`: the gate also
  // looks at the file's identity (a whole-file write); false for a journal.
  Due check(const std::filesystem::path& path, const Json& doc, const ChangeRule& rule, bool for_file = true);
  bool due(const std::filesystem::path& path, const Json& doc, const ChangeRule& rule, bool for_file = true) {
    return check(path, doc, rule, for_file) != Due::no;
  }
  // The same look, handing out the document's content as the gate made it
  // (or found it the same as the last written one) for a look at another
  // file that joins it: that look need not read the document again.
  Due check(const std::filesystem::path& path, const Json& doc, const ChangeRule& rule, bool for_file,
            std::shared_ptr<const std::string>& content);
  // The same look at several documents as one (joined_content_of).
  Due check_joined(const std::filesystem::path& path, std::initializer_list<const Json*> docs,
                   const ChangeRule& rule, bool for_file = true);
  bool due_joined(const std::filesystem::path& path, std::initializer_list<const Json*> docs,
                  const ChangeRule& rule, bool for_file = true) {
    return check_joined(path, docs, rule, for_file) != Due::no;
  }
  // The look at several documents as one with a content already made (by
  // the look above) joined last: the content is their joined content, a
  // newline and `tail`.
  Due check_joined(const std::filesystem::path& path, std::initializer_list<const Json*> docs, std::string_view tail,
                   const ChangeRule& rule, bool for_file = true);
  bool due_joined(const std::filesystem::path& path, std::initializer_list<const Json*> docs, std::string_view tail,
                  const ChangeRule& rule, bool for_file = true) {
    return check_joined(path, docs, tail, rule, for_file) != Due::no;
  }
  // The same look at a content already made by content_of (or joined from
  // such contents).
  Due check_content(const std::filesystem::path& path, std::string content, const ChangeRule& rule,
                    bool for_file = true);
  // The same with a content the gate handed out before (by `check`): a
  // caller that knows its document's content did not change since looks
  // again without the document being read.
  Due check_content(const std::filesystem::path& path, std::shared_ptr<const std::string> content,
                    const ChangeRule& rule, bool for_file = true);
  bool due_content(const std::filesystem::path& path, std::string content, const ChangeRule& rule,
                   bool for_file = true) {
    return check_content(path, std::move(content), rule, for_file) != Due::no;
  }
  // The document `due` last looked at for `path` was written (now). Without
  // such a look the next document is due at once.
  void written(const std::filesystem::path& path);
  // Forgets a file (its next document is written at once).
  void forget(const std::filesystem::path& path);
  void clear();

 private:
  struct Seen {
    // Of the last written document; none before the first write. A look
    // that finds the same content shares it, so a held document costs its
    // content once.
    std::shared_ptr<const std::string> content;
    double written_at = 0.0;    // monotonic
    std::optional<FileIdentity> identity;  // the file right after that write
    bool file = true;
    std::shared_ptr<const std::string> pending;  // content of the document `due` last looked at
  };
  // The content last written to the file `key` names; none before.
  std::shared_ptr<const std::string> last_content(const std::string& key);
  Due look(std::string key, const std::filesystem::path& path, std::shared_ptr<const std::string> content,
           const ChangeRule& rule, bool for_file);
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;
};

}  // namespace pelmora::base
