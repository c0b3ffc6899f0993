/*
 * Turns HTML text into plain C++ values that tests can query. `parse_html` lets libxml2 build a
 * tree, `walk` copies names, attributes and text out of it, and the tree is then freed, so an
 * `HtmlPage` holds no libxml2 memory. The query methods read only those copies.
 */
#pragma once
// A page read back by libxml2's HTML parser: its elements in document order and its text.
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <map>
#include <string>
#include <vector>

namespace tagloom::testkit {

struct HtmlElement {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::string text;  // all text below the element, entities decoded
};

struct HtmlPage {
  bool parsed = false;
  std::vector<HtmlElement> elements;  // document order
  std::vector<std::string> texts;     // every text node, in order
  std::string doctype;

  // The pointers refer into `elements`, so they last only while the page lives and that vector is
  // unchanged.
  std::vector<const HtmlElement*> all(const std::string& name) const {
    std::vector<const HtmlElement*> out;
    for (auto& e : elements)
      if (e.name == name) out.push_back(&e);
    return out;
  }
  std::vector<std::string> texts_of(const std::string& name) const {
    std::vector<std::string> out;
    for (auto* e : all(name)) out.push_back(e->text);
    return out;
  }
  // Whether one text node holds `s` whole.
  bool has_text(const std::string& s) const {
    // Text split by a tag is not joined: `a<b>b</b>` gives the nodes "a" and "b", and "ab" is not
    // found.
    for (auto& t : texts)
      if (t.find(s) != std::string::npos) return true;
    return false;
  }
};

namespace html_detail {
inline std::string xml_text(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

inline void walk(xmlNode* node, HtmlPage& page) {
  for (xmlNode* n = node; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) {
      HtmlElement e;
      e.name = xml_text(n->name);
      for (xmlAttr* a = n->properties; a; a = a->next) {
        // The returned string belongs to the caller and must go through xmlFree. A null result is
        // stored as empty text.
        xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
        e.attrs[xml_text(a->name)] = xml_text(v);
        xmlFree(v);
      }
      xmlChar* content = xmlNodeGetContent(n);
      e.text = xml_text(content);
      xmlFree(content);
      // Added before its children are walked, which is what puts parents ahead of their
      // descendants.
      page.elements.push_back(std::move(e));
      walk(n->children, page);
    } else if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      page.texts.push_back(xml_text(n->content));
    } else if (n->type == XML_DTD_NODE) {
      page.doctype = xml_text(n->name);
    }
  }
}
}  // namespace html_detail

inline HtmlPage parse_html(const std::string& doc) {
  HtmlPage page;
  htmlDocPtr d = htmlReadMemory(doc.data(), static_cast<int>(doc.size()), "report.html", "UTF-8",
                                HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  if (!d) return page;
  // The parser repairs broken markup, so this means a tree was built, not that the page is valid
  // HTML.
  page.parsed = true;
  // Starts at the document's first child instead of its root element, since the doctype node is a
  // sibling of the root.
  html_detail::walk(reinterpret_cast<xmlNode*>(d->children), page);
  xmlFreeDoc(d);
  return page;
}

}  // namespace tagloom::testkit
