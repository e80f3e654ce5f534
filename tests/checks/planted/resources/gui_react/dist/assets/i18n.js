const SHIPPED_LOCALES = ["zh-CN", "en"];
export function t(key) { return key; }
document.title = t("nav.main");
