/*
 * Parses markup into a libxml2 tree and walks it depth first, carrying a pointer to the table
 * whose rows are being gathered. A table element opens a new entry, a row inside it becomes a list
 * of cell texts, and wrappers such as tbody are passed through. The tree lives for one call only;
 * the result holds copies of its text.
 */
#include "learning/html_tables.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include "base/text.hpp"

namespace pelmora::learning {

namespace {

bool element_named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcasecmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The content covers all descendants, so the text of a cell that holds a nested table includes
// that table's text too. The buffer belongs to the caller and goes back through xmlFree.
std::string node_text(xmlNode* node) {
  xmlChar* raw = xmlNodeGetContent(node);
  if (!raw) return {};
  std::string text = reinterpret_cast<const char*>(raw);
  xmlFree(raw);
  return base::trim(text);
}

// Collects the cells of one row, not descending into nested tables.
void collect_row(xmlNode* row, std::vector<std::string>& cells) {
  for (xmlNode* c = row->children; c; c = c->next) {
    if (element_named(c, "td") || element_named(c, "th")) cells.push_back(node_text(c));
  }
}

void walk(xmlNode* node, HtmlTable* current, std::vector<HtmlTable>& out);

void walk_children(xmlNode* node, HtmlTable* current, std::vector<HtmlTable>& out) {
  for (xmlNode* c = node->children; c; c = c->next) walk(c, current, out);
}

void walk(xmlNode* node, HtmlTable* current, std::vector<HtmlTable>& out) {
  if (node->type != XML_ELEMENT_NODE) return;
  if (element_named(node, "table")) {
    HtmlTable table;
    if (xmlChar* id = xmlGetProp(node, reinterpret_cast<const xmlChar*>("id"))) {
      table.id = reinterpret_cast<const char*>(id);
      xmlFree(id);
    }
    // The index, not a pointer: nested tables grow the list.
    out.push_back(std::move(table));
    const std::size_t index = out.size() - 1;
    std::vector<HtmlTable> nested;
    // Nested tables gather in their own list and are appended after the loop, which keeps document
    // order: A containing B gives A, B.
    for (xmlNode* c = node->children; c; c = c->next) {
      HtmlTable mine = std::move(out[index]);
      walk(c, &mine, nested);
      out[index] = std::move(mine);
    }
    for (auto& t : nested) out.push_back(std::move(t));
    return;
  }
  // A row met without a current table falls through to the plain walk: its cells are dropped, but
  // tables below it are still found.
  if (element_named(node, "tr") && current) {
    std::vector<std::string> cells;
    collect_row(node, cells);
    current->rows.push_back(std::move(cells));
    // Tables inside the row's cells are tables of their own.
    for (xmlNode* c = node->children; c; c = c->next)
      for (xmlNode* g = c->children; g; g = g->next) walk(g, nullptr, out);
    return;
  }
  walk_children(node, current, out);
}

}  // namespace

std::vector<HtmlTable> html_tables(std::string_view html) {
  std::vector<HtmlTable> out;
  if (html.empty()) return out;
  htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                  HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  if (!doc) return out;
  if (xmlNode* root = xmlDocGetRootElement(doc)) walk(root, nullptr, out);
  xmlFreeDoc(doc);
  return out;
}

}  // namespace pelmora::learning
