// The XML form of property trees (docs/formats.md, "Property trees as XML").

#include "sdk/core/PropertiesIO.h"
#include "sdk/core/PropertiesIOSupport.h"

#include <pugixml.hpp>

#include <cstdint>
#include <cstring>

namespace Talvoren {

namespace {

using namespace PropertiesIOSupport;

// Written on the root block and compared as text by readBlock, so a version of "1.0" would be
// refused while a document without a version is accepted.
constexpr const char* formatVersion = "1";

/// Appends ` name="text"`, escaped so that a reader gets the text back unchanged
/// (line breaks and tabs as character references: attribute-value
/// normalisation would turn them into blanks).
void putString(std::string& out, const char* name, const std::string& text)
{
	// The leading blank lets calls follow an element name or one another directly.
	out += ' ';
	out += name;
	// The encoding changes the attribute's name as well: a value turns into value.b64, which is
	// how getString knows that it must decode.
	if (!isXmlSafe(text))
	{
		// Control characters and broken UTF-8 have no place in XML 1.0: such texts are stored encoded.
		out += ".b64=\"";
		out += encodeBase64(text);
		out += '"';
		return;
	}
	out += "=\"";
	for (char c : text)
	{
		switch (c)
		{
		case '&':
			out += "&amp;";
			break;
		case '<':
			out += "&lt;";
			break;
		case '>':
			out += "&gt;";
			break;
		case '"':
			out += "&quot;";
			break;
		case '\n':
			out += "&#10;";
			break;
		case '\t':
			out += "&#9;";
			break;
		case '\r':
			out += "&#13;";
			break;
		default:
			out += c;
		}
	}
	out += '"';
}

void putAttributes(std::string& out, const Properties::Attributes& attributes, const std::string& indent)
{
	for (const auto& [n, v] : attributes)
	{
		out += indent;
		out += "<attribute";
		putString(out, "name", n);
		putString(out, "value", v);
		out += " />\n";
	}
}

// Appends one block and, by recursion, the blocks below it: attributes first, then parameters,
// then sub-blocks. The depth gives the number of tabs and also marks the root, so the outermost
// call must pass 0.
void writeXmlBlock(std::string& out, const Properties& p, int depth)
{
	const std::string indent(static_cast<size_t>(depth), '\t');
	const std::string inner = indent + '\t';
	out += indent;
	out += "<properties";
	if (depth == 0)
		out += " version=\"" + std::string(formatVersion) + '"';
	// A nested block gets its name even when that is empty, because readBlock refuses one without
	// it. The root may go without, and reads back with an empty name.
	if (depth > 0 || !p.name().empty())
		putString(out, "name", p.name());
	if (p.attributes().empty() && p.numParams() == 0 && p.numSubProperties() == 0)
	{
		out += " />\n";
		return;
	}
	out += ">\n";
	putAttributes(out, p.attributes(), inner);
	for (const auto& key : p.paramKeys())
	{
		out += inner;
		out += "<param";
		putString(out, "name", key);
		putString(out, "value", *p.paramText(key));
		// A default that exists but is empty is still written, so it stays distinct from no
		// default at all.
		if (auto def = p.paramDefaultText(key))
			putString(out, "default", *def);
		// Kind 0 is left out; readParam starts from 0, so the absent attribute reads back as the
		// same value.
		if (int kind = p.paramType(key))
			out += " kind=\"" + std::to_string(kind) + '"';
		auto attributes = p.paramAttributes(key);
		if (attributes.empty())
		{
			out += " />\n";
			continue;
		}
		out += ">\n";
		putAttributes(out, attributes, inner + '\t');
		out += inner;
		out += "</param>\n";
	}
	for (const Properties* sub : p.subPropertiesList())
		writeXmlBlock(out, *sub, depth + 1);
	out += indent;
	out += "</properties>\n";
}

// Parses a document with pugixml and builds the tree from its nodes, checking names, duplicates
// and limits on the way. An object serves one read, since the entry count and the error are not
// reset. The bool methods return false only after a message has been recorded, so callers just
// pass the failure up.
class XmlReader
{
public:
	XmlReader(std::string_view document, const PropertiesIO::Limits& limits) : m_document(document), m_limits(limits) {}

	std::unique_ptr<Properties> read(std::string* error)
	{
		auto result = parse();
		// The caller's string is touched on failure only; after a success it keeps its old
		// content.
		if (!result && error)
			*error = m_error;
		return result;
	}

private:
	std::unique_ptr<Properties> parse()
	{
		// Checked before pugixml runs, so an oversized document costs no parsing.
		if (m_document.size() > m_limits.maxInputBytes)
		{
			m_error = "line 1: the document has " + std::to_string(m_document.size()) + " bytes, more than the limit of " +
					  std::to_string(m_limits.maxInputBytes);
			return nullptr;
		}
		pugi::xml_document doc;
		// By default pugixml drops document type declarations, comments, processing instructions
		// and text made of whitespace only. The extra flag keeps the first of these as a node for
		// the loop below to refuse; the others stay invisible, which is why indentation never
		// counts as content.
		const unsigned options = pugi::parse_default | pugi::parse_doctype;
		// The fixed encoding switches off detection, so offsets are bytes of m_document and can be
		// turned into line numbers.
		pugi::xml_parse_result parsed = doc.load_buffer(m_document.data(), m_document.size(), options, pugi::encoding_utf8);
		if (!parsed)
		{
			m_error = "line " + std::to_string(lineAt(m_document, static_cast<size_t>(std::max<std::ptrdiff_t>(parsed.offset, 0)))) +
					  ": malformed XML: " + parsed.description();
			return nullptr;
		}
		pugi::xml_node rootElement;
		for (pugi::xml_node child : doc.children())
		{
			if (child.type() == pugi::node_doctype)
				return fail(child, "document type declarations are not accepted");
			if (child.type() == pugi::node_element)
			{
				// pugixml itself accepts several top-level elements, so the single root has to be
				// enforced here.
				if (rootElement)
					return fail(child, "more than one root element");
				rootElement = child;
			}
		}
		if (!rootElement)
			return failAt(0, "no root element");
		if (std::strcmp(rootElement.name(), "properties") != 0)
			return fail(rootElement, std::string("the root element is <") + rootElement.name() + ">, not <properties>");
		auto root = std::make_unique<Properties>();
		// The tree is filled in place; on failure the partly built root is destroyed here and the
		// caller gets a null pointer.
		if (!readBlock(rootElement, *root, 0, true))
			return nullptr;
		return root;
	}

	// Returns a null pointer so that parse can report and return in one statement; the bool
	// methods call it and return false themselves.
	std::nullptr_t fail(pugi::xml_node node, const std::string& message)
	{
		// pugixml gives -1 when it knows no offset, which the clamp turns into the start of the
		// document.
		return failAt(static_cast<size_t>(std::max<std::ptrdiff_t>(node.offset_debug(), 0)), message);
	}

	std::nullptr_t failAt(size_t offset, const std::string& message)
	{
		// The first message wins, so a later one cannot hide the cause.
		if (m_error.empty())
			m_error = "line " + std::to_string(lineAt(m_document, offset)) + ": " + message;
		return nullptr;
	}

	// Blocks, parameters and attributes share one count over the whole document. A root with one
	// parameter that has one attribute makes 3 entries, which a limit of 3 still allows.
	bool count(pugi::xml_node node)
	{
		if (++m_entries <= m_limits.maxEntries)
			return true;
		fail(node, "more than " + std::to_string(m_limits.maxEntries) + " entries");
		return false;
	}

	/// Checks that the element carries only the allowed XML attributes, each once.
	bool checkAttributes(pugi::xml_node node, std::initializer_list<const char*> allowed)
	{
		std::vector<std::string_view> seen;
		for (pugi::xml_attribute a : node.attributes())
		{
			std::string_view name = a.name();
			bool known = false;
			// Each allowed name also passes with the suffix: "value.b64" has 9 characters, the 5
			// of "value" plus 4.
			for (const char* k : allowed)
				known = known || name == k || (name.size() == std::strlen(k) + 4 && name.substr(0, std::strlen(k)) == k && name.substr(std::strlen(k)) == ".b64");
			if (!known)
			{
				fail(node, "unknown attribute '" + std::string(name) + "' on <" + node.name() + ">");
				return false;
			}
			// pugixml keeps repeated attributes, and a lookup by name would silently return the
			// first. Only known, distinct names are stored, so this search stays short.
			for (auto s : seen)
				if (s == name)
				{
					fail(node, "attribute '" + std::string(name) + "' appears twice on <" + node.name() + ">");
					return false;
				}
			seen.push_back(name);
		}
		return true;
	}

	/// Reads a text stored plainly or base64-encoded; `present` tells whether it was there.
	bool getString(pugi::xml_node node, const char* name, std::string& out, bool& present)
	{
		pugi::xml_attribute plain = node.attribute(name);
		pugi::xml_attribute encoded = node.attribute((std::string(name) + ".b64").c_str());
		present = plain || encoded;
		// The two spellings are different names to checkAttributes, so giving both is caught only
		// here.
		if (plain && encoded)
		{
			fail(node, std::string("'") + name + "' is given twice on <" + node.name() + ">");
			return false;
		}
		// When neither form is there, `out` keeps what it held and the call still succeeds; the
		// caller decides by `present`.
		if (plain)
			out = plain.value();
		else if (encoded && !decodeBase64(encoded.value(), out))
		{
			fail(node, std::string("'") + name + ".b64' on <" + node.name() + "> is not valid base64");
			return false;
		}
		return true;
	}

	bool requireString(pugi::xml_node node, const char* name, std::string& out)
	{
		bool present = false;
		if (!getString(node, name, out, present))
			return false;
		if (!present)
			fail(node, std::string("<") + node.name() + "> has no '" + name + "'");
		return present;
	}

	bool readAttribute(pugi::xml_node node, Properties::Attributes& list)
	{
		if (!count(node) || !checkAttributes(node, {"name", "value"}))
			return false;
		// Covers child elements as well as text.
		if (node.first_child())
		{
			fail(node.first_child(), "<attribute> has content");
			return false;
		}
		std::string name, value;
		if (!requireString(node, "name", name) || !requireString(node, "value", value))
			return false;
		// Names are compared after decoding, so "a" clashes with the encoded "YQ==". The list
		// belongs to one block or one parameter; the same name may appear in another.
		for (const auto& [n, v] : list)
			if (n == name)
			{
				fail(node, "attribute '" + name + "' is given twice");
				return false;
			}
		list.emplace_back(std::move(name), std::move(value));
		return true;
	}

	bool readParam(pugi::xml_node node, Properties& block)
	{
		if (!count(node) || !checkAttributes(node, {"name", "value", "default", "kind"}))
			return false;
		std::string key, value, def;
		bool hasDefault = false;
		if (!requireString(node, "name", key) || !requireString(node, "value", value) || !getString(node, "default", def, hasDefault))
			return false;
		// Must come before setParamText below, or the check would find the parameter itself.
		if (block.hasParam(key))
		{
			fail(node, "parameter '" + key + "' is given twice");
			return false;
		}
		long long kind = 0;
		// The number is parsed wide and then held to the 32-bit range, so 2147483648 is refused
		// instead of being cut by the cast below. Without the attribute the kind stays 0.
		if (pugi::xml_attribute k = node.attribute("kind"); k && (!PropertiesDetail::parseInteger(k.value(), kind) || kind < INT32_MIN || kind > INT32_MAX))
		{
			fail(node, "the kind of parameter '" + key + "' is not an integer");
			return false;
		}
		Properties::Attributes attributes;
		for (pugi::xml_node child : node.children())
		{
			if (child.type() != pugi::node_element || std::strcmp(child.name(), "attribute") != 0)
			{
				fail(child, "unexpected content in parameter '" + key + "'");
				return false;
			}
			if (!readAttribute(child, attributes))
				return false;
		}
		// The block is changed only from here on, after the whole element has been read without
		// error.
		block.setParamText(key, std::move(value));
		if (hasDefault)
			block.setParamDefaultText(key, std::move(def));
		block.setParamType(key, static_cast<int>(kind));
		block.setParamAttributes(key, attributes);
		return true;
	}

	bool readBlock(pugi::xml_node node, Properties& block, int depth, bool root)
	{
		// The root has depth 0, so a limit of 2 allows a root, its children and its grandchildren.
		// This also bounds the recursion.
		if (depth > m_limits.maxDepth)
		{
			fail(node, "blocks are nested deeper than " + std::to_string(m_limits.maxDepth) + " levels");
			return false;
		}
		// A version on a nested block is refused as an unknown attribute.
		if (!count(node) || !checkAttributes(node, root ? std::initializer_list<const char*>{"name", "version"} : std::initializer_list<const char*>{"name"}))
			return false;
		if (root)
			if (pugi::xml_attribute v = node.attribute("version"); v && std::strcmp(v.value(), formatVersion) != 0)
			{
				fail(node, std::string("unknown format version '") + v.value() + "'");
				return false;
			}
		std::string name;
		bool hasName = false;
		if (!getString(node, "name", name, hasName))
			return false;
		if (!root && !hasName)
		{
			fail(node, "<properties> has no 'name'");
			return false;
		}
		// Set before the children are read, because the message about unexpected text quotes it.
		block.setName(std::move(name));
		Properties::Attributes attributes;
		// The three kinds of element may come in any order, unlike in the writer's output. A
		// sub-block is added unnamed and gets its name in the recursive call.
		for (pugi::xml_node child : node.children())
		{
			if (child.type() != pugi::node_element)
			{
				fail(child, "unexpected text in block '" + block.name() + "'");
				return false;
			}
			std::string_view kind = child.name();
			bool ok = true;
			if (kind == "attribute")
				ok = readAttribute(child, attributes);
			else if (kind == "param")
				ok = readParam(child, block);
			else if (kind == "properties")
				ok = readBlock(child, *block.addSubProperties(std::string()), depth + 1, false);
			else
			{
				fail(child, "unknown element <" + std::string(kind) + ">");
				return false;
			}
			if (!ok)
				return false;
		}
		// Collected first and set in one go, since readAttribute looks for duplicates in the list
		// it is given.
		block.setAttributes(std::move(attributes));
		return true;
	}

	// A view, like the reference to the limits: both must outlive the reader.
	std::string_view m_document;
	const PropertiesIO::Limits& m_limits;
	size_t m_entries = 0;
	std::string m_error;
};

}    // namespace

std::string PropertiesIO::writeXml(const Properties& properties)
{
	std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
	writeXmlBlock(out, properties, 0);
	return out;
}

std::unique_ptr<Properties> PropertiesIO::readXml(std::string_view document, std::string* error, const Limits& limits)
{
	// The temporary reader lasts until read returns, and the tree holds no views into the
	// document.
	return XmlReader(document, limits).read(error);
}

}    // namespace Talvoren
