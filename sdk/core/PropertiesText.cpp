// The text form of property trees (docs/formats.md, "Property trees as text").

#include "sdk/core/PropertiesIO.h"

#include <cstdint>

namespace Talvoren {

namespace {

// Characters that end a bare word in either mode. The quote and '#' are among them because they
// open quoted text and comments.
bool isSpecial(char c)
{
	switch (c)
	{
	case '"':
	case '(':
	case ')':
	case '[':
	case ']':
	case '{':
	case '}':
	case '#':
	case '=':
		return true;
	default:
		return false;
	}
}

/// A character of a bare word. In names and in the lists of attributes and
/// settings, ',' and ':' separate and so end a bare word; in values they do not.
bool isBareChar(char c, bool strict)
{
	// The cast keeps UTF-8 bytes from 0x80 up usable in bare words; as a signed char they would be
	// negative and fail the test against 0x20.
	auto u = static_cast<unsigned char>(c);
	if (u <= 0x20 || u == 0x7F || isSpecial(c))
		return false;
	return !(strict && (c == ',' || c == ':'));
}

bool canBeBare(std::string_view text, bool strict)
{
	// A leading byte order mark would be taken for the document's own, and a
	// leading '<' at the start of a document for XML.
	if (text.empty() || text.substr(0, 3) == "\xEF\xBB\xBF" || text[0] == '<')
		return false;
	// Starting as true refuses a leading blank, and the final return refuses a trailing one.
	// Double blanks are refused too, because the reader joins words with a single blank: "a b" may
	// be bare, "a  b" must be quoted.
	bool previousBlank = true;
	for (char c : text)
	{
		if (c == ' ' && !strict)
		{
			if (previousBlank)
				return false;
			previousBlank = true;
			continue;
		}
		if (!isBareChar(c, strict))
			return false;
		previousBlank = false;
	}
	return !previousBlank;
}

// Writes text so that readString() restores it byte for byte. Control characters without a short
// escape become two hexadecimal digits, 0x1F giving \x1F, since the reader takes exactly two.
// Bytes from 0x80 up pass through unchanged.
void appendQuoted(std::string& out, std::string_view text)
{
	static const char hex[] = "0123456789ABCDEF";
	out += '"';
	for (char c : text)
	{
		auto u = static_cast<unsigned char>(c);
		switch (c)
		{
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\t':
			out += "\\t";
			break;
		case '\r':
			out += "\\r";
			break;
		default:
			if (u < 0x20 || u == 0x7F)
			{
				out += "\\x";
				out += hex[u >> 4];
				out += hex[u & 15];
			}
			else
				out += c;
		}
	}
	out += '"';
}

// The strict flag must match the mode in which the reader will meet the word, or a bare ',' or ':'
// would be split off as punctuation.
void appendWord(std::string& out, std::string_view text, bool strict)
{
	if (canBeBare(text, strict))
		out += text;
	else
		appendQuoted(out, text);
}

void appendAttributes(std::string& out, const Properties::Attributes& attributes)
{
	out += '(';
	bool first = true;
	for (const auto& [n, v] : attributes)
	{
		if (!first)
			out += ", ";
		first = false;
		appendWord(out, n, true);
		out += ": ";
		appendWord(out, v, true);
	}
	out += ')';
}

// Writes one block and recurses for its sub-blocks, parameters first. The caller has already
// indented the first line, so indent serves only the inner lines and the closing brace.
void writeTextBlock(std::string& out, const Properties& p, int depth)
{
	const std::string indent(static_cast<size_t>(depth), '\t');
	// Only the root may go without a name. A nested block with an empty name is written as "",
	// because the reader insists on a name token there.
	if (depth > 0 || !p.name().empty())
	{
		appendWord(out, p.name(), true);
		out += ' ';
	}
	if (!p.attributes().empty())
	{
		appendAttributes(out, p.attributes());
		out += ' ';
	}
	if (p.numParams() == 0 && p.numSubProperties() == 0)
	{
		out += "{}\n";
		return;
	}
	out += "{\n";
	for (const auto& key : p.paramKeys())
	{
		out += indent;
		out += '\t';
		appendWord(out, key, true);
		out += " = ";
		std::string value = *p.paramText(key);
		if (canBeBare(value, false))
			out += value;
		else
			appendQuoted(out, value);
		auto def = p.paramDefaultText(key);
		int kind = p.paramType(key);
		// Settings are written only when they carry something; kind 0 is left out. A default of 5
		// with kind 2 gives " [default: 5, kind: 2]".
		if (def || kind != 0)
		{
			out += " [";
			if (def)
			{
				out += "default: ";
				// Strict, unlike the value before it, because a ',' inside the default would
				// otherwise end it in the settings list.
				appendWord(out, *def, true);
			}
			if (kind != 0)
			{
				out += def ? ", kind: " : "kind: ";
				out += std::to_string(kind);
			}
			out += ']';
		}
		if (auto attributes = p.paramAttributes(key); !attributes.empty())
		{
			out += ' ';
			appendAttributes(out, attributes);
		}
		out += '\n';
	}
	for (const Properties* sub : p.subPropertiesList())
	{
		out += indent;
		out += '\t';
		writeTextBlock(out, *sub, depth + 1);
	}
	out += indent;
	out += "}\n";
}

/// What a failed step returns: false for the steps, null for the whole read.
struct Failed
{
	operator bool() const { return false; }
	template <typename T>
	operator std::unique_ptr<T>() const
	{
		return nullptr;
	}
};

enum class Token
{
	Word,      ///< a bare word
	String,    ///< a quoted text
	Punct,     ///< one of ( ) [ ] { } = , :
	Newline,
	End
};

// Recursive descent parser with one token of lookahead, held in m_token, m_value and m_punct.
// parse() reads the root head and body; readBlockBody() decides by the token after a name whether
// a parameter or a sub-block follows, and calls itself for the latter. A step returning false has
// recorded its message through fail(), and callers just pass the false on. Each step relies on
// which token its predecessor left current, so check that when moving a call to next(). An
// instance serves for one read, as position and counters are not reset.
class TextReader
{
public:
	TextReader(std::string_view document, const PropertiesIO::Limits& limits) : m_text(document), m_limits(limits) {}

	std::unique_ptr<Properties> read(std::string* error)
	{
		auto result = parse();
		if (!result && error)
			*error = m_error;
		return result;
	}

private:
	std::unique_ptr<Properties> parse()
	{
		if (m_text.size() > m_limits.maxInputBytes)
			return fail("the document has " + std::to_string(m_text.size()) + " bytes, more than the limit of " +
						std::to_string(m_limits.maxInputBytes));
		if (m_text.substr(0, 3) == "\xEF\xBB\xBF")
			m_pos = 3;
		auto root = std::make_unique<Properties>();
		if (!next(true) || !skipNewlines())
			return nullptr;
		if (m_token == Token::End)
			return fail("the document holds no block");
		// The root has depth 0, so the depth limit counts levels below it.
		if (!readBlockHead(*root, true) || !readBlockBody(*root, 0))
			return nullptr;
		if (!next(true) || !skipNewlines())
			return nullptr;
		// Only line ends, blanks and comments may follow the root block.
		if (m_token != Token::End)
			return fail("unexpected " + describe() + " after the root block");
		return root;
	}

	// Keeps the first message only. The line is that of the current token's start, so an unclosed
	// quote is reported where it opened, not at the end of the document.
	Failed fail(const std::string& message)
	{
		if (m_error.empty())
			m_error = "line " + std::to_string(m_tokenLine) + ": " + message;
		return {};
	}

	std::string describe() const
	{
		switch (m_token)
		{
		case Token::Word:
			return "'" + m_value + "'";
		case Token::String:
			return "quoted text";
		case Token::Punct:
			return std::string("'") + m_punct + "'";
		case Token::Newline:
			return "end of line";
		case Token::End:
			break;
		}
		return "end of document";
	}

	bool isPunct(char c) const { return m_token == Token::Punct && m_punct == c; }

	/// Reads the next token; `strict` selects the word rules of names and lists.
	bool next(bool strict)
	{
		// Blanks and comments.
		while (m_pos < m_text.size())
		{
			char c = m_text[m_pos];
			if (c == ' ' || c == '\t' || c == '\r')
				++m_pos;
			else if (c == '#')
				while (m_pos < m_text.size() && m_text[m_pos] != '\n')
					++m_pos;
			else
				break;
		}
		// Taken before the token is consumed, so a line end belongs to the line it closes and a
		// quoted text to the line of its opening quote.
		m_tokenLine = m_line;
		// Every call wipes the previous word, so callers that still need a name must copy it
		// before advancing.
		m_value.clear();
		if (m_pos >= m_text.size())
		{
			m_token = Token::End;
			return true;
		}
		char c = m_text[m_pos];
		if (c == '\n')
		{
			++m_pos;
			++m_line;
			m_token = Token::Newline;
			return true;
		}
		if (c == '"')
			return readString();
		if (isSpecial(c) || c == ',' || c == ':')
		{
			// In a value these two are ordinary characters, so "10:30," is a single word.
			if (!strict && (c == ',' || c == ':'))
				return readWord(strict);
			++m_pos;
			m_token = Token::Punct;
			m_punct = c;
			return true;
		}
		// Quotes, line feeds and punctuation are handled above, so what fails here is a control
		// character.
		if (!isBareChar(c, strict))
		{
			fail("unexpected character (code " + std::to_string(static_cast<unsigned char>(c)) + ")");
			return false;
		}
		return readWord(strict);
	}

	bool readWord(bool strict)
	{
		// The caller has checked the first character, so the word has at least one and the reader
		// always advances.
		size_t start = m_pos;
		while (m_pos < m_text.size() && isBareChar(m_text[m_pos], strict))
			++m_pos;
		m_value.assign(m_text.substr(start, m_pos - start));
		m_token = Token::Word;
		return true;
	}

	bool readString()
	{
		++m_pos;
		while (true)
		{
			if (m_pos >= m_text.size())
			{
				fail("quoted text is not closed");
				return false;
			}
			char c = m_text[m_pos++];
			if (c == '"')
				break;
			// A raw line break is allowed inside quotes and kept in the text; it must still be
			// counted or later errors would name the wrong line.
			if (c == '\n')
				++m_line;
			if (c != '\\')
			{
				m_value += c;
				continue;
			}
			if (m_pos >= m_text.size())
			{
				fail("quoted text is not closed");
				return false;
			}
			char e = m_text[m_pos++];
			switch (e)
			{
			case '"':
			case '\\':
				m_value += e;
				break;
			case 'n':
				m_value += '\n';
				break;
			case 't':
				m_value += '\t';
				break;
			case 'r':
				m_value += '\r';
				break;
			case 'x':
			{
				int v = 0;
				for (int k = 0; k < 2; ++k)
				{
					// At the end of the document a zero byte stands in, which is no digit and so
					// leads to the error below.
					char h = m_pos < m_text.size() ? m_text[m_pos++] : '\0';
					int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
					if (d < 0)
					{
						fail("'\\x' must be followed by two hexadecimal digits");
						return false;
					}
					// For \x41 this gives 4, then 4 * 16 + 1 = 65, the letter A.
					v = v * 16 + d;
				}
				m_value += static_cast<char>(v);
				break;
			}
			default:
				fail(std::string("unknown escape '\\") + e + "' in quoted text");
				return false;
			}
		}
		m_token = Token::String;
		return true;
	}

	// Used where line ends carry no meaning. It must not be called right after a parameter's
	// value, where the line end is the terminator.
	bool skipNewlines()
	{
		while (m_token == Token::Newline)
			if (!next(true))
				return false;
		return true;
	}

	// One tally for the whole document, raised by each block, parameter and attribute; settings
	// are not counted. With a limit of 3, the fourth entry fails.
	bool count()
	{
		if (++m_entries <= m_limits.maxEntries)
			return true;
		fail("more than " + std::to_string(m_limits.maxEntries) + " entries");
		return false;
	}

	/// Reads "( name: value, ... )" when the current token opens it; leaves the token after it.
	bool readAttributeList(Properties::Attributes& list, bool& present)
	{
		// Tells an absent list from an empty "()", which the list itself cannot show.
		present = isPunct('(');
		if (!present)
			return true;
		if (!next(true) || !skipNewlines())
			return false;
		// Only an empty list may close here. After a comma the loop demands another name, so "(a:
		// 1,)" is refused.
		if (isPunct(')'))
			return next(true);
		while (true)
		{
			if (m_token != Token::Word && m_token != Token::String)
				return fail("expected an attribute name, found " + describe());
			// Copied because the next token overwrites m_value.
			std::string name = m_value;
			if (!next(true) || !skipNewlines())
				return false;
			if (!isPunct(':'))
				return fail("expected ':' after attribute '" + name + "', found " + describe());
			if (!next(true) || !skipNewlines())
				return false;
			if (m_token != Token::Word && m_token != Token::String)
				return fail("expected the value of attribute '" + name + "', found " + describe());
			for (const auto& a : list)
				if (a.first == name)
					return fail("attribute '" + name + "' is given twice");
			if (!count())
				return false;
			list.emplace_back(std::move(name), m_value);
			if (!next(true) || !skipNewlines())
				return false;
			// Line ends inside the parentheses were skipped, but one after ')' is left as the
			// current token, since it may end a parameter.
			if (isPunct(')'))
				return next(true);
			if (!isPunct(','))
				return fail("expected ',' or ')' in an attribute list, found " + describe());
			if (!next(true) || !skipNewlines())
				return false;
		}
	}

	/// Reads "[default: text, kind: n]" when the current token opens it.
	bool readSettings(const std::string& key, std::optional<std::string>& def, std::optional<int>& kind)
	{
		// Without an opening bracket both optionals stay empty and the current token is left for
		// the attribute list.
		if (!isPunct('['))
			return true;
		if (!next(true) || !skipNewlines())
			return false;
		if (isPunct(']'))
			return next(true);
		while (true)
		{
			// Setting names must be bare words; a quoted "kind" is refused.
			if (m_token != Token::Word)
				return fail("expected 'default' or 'kind' in the settings of '" + key + "', found " + describe());
			std::string which = m_value;
			if (which != "default" && which != "kind")
				return fail("unknown setting '" + which + "' of parameter '" + key + "'");
			// The optionals double as markers of what has been seen, so an empty default still
			// counts as given.
			if ((which == "default" && def) || (which == "kind" && kind))
				return fail("setting '" + which + "' of parameter '" + key + "' is given twice");
			if (!next(true) || !skipNewlines())
				return false;
			if (!isPunct(':'))
				return fail("expected ':' after '" + which + "', found " + describe());
			if (!next(true) || !skipNewlines())
				return false;
			if (m_token != Token::Word && m_token != Token::String)
				return fail("expected the " + which + " of parameter '" + key + "', found " + describe());
			if (which == "default")
				def = m_value;
			else
			{
				long long k = 0;
				// A quoted number is refused, and the range check keeps the cast below from
				// changing the value: 3000000000 exceeds 2147483647 and fails.
				if (m_token != Token::Word || !PropertiesDetail::parseInteger(m_value, k) || k < INT32_MIN || k > INT32_MAX)
					return fail("the kind of parameter '" + key + "' is not an integer");
				kind = static_cast<int>(k);
			}
			if (!next(true) || !skipNewlines())
				return false;
			if (isPunct(']'))
				return next(true);
			if (!isPunct(','))
				return fail("expected ',' or ']' in the settings of '" + key + "', found " + describe());
			if (!next(true) || !skipNewlines())
				return false;
		}
	}

	/// The current token starts a block: "[name] [(attributes)] {". Leaves the
	/// current token on the opening brace.
	bool readBlockHead(Properties& block, bool root)
	{
		// Serves the root, whose name may be missing; readBlockBody() reads the heads of nested
		// blocks itself, because there the name may turn out to be a parameter's.
		if (m_token == Token::Word || m_token == Token::String)
		{
			block.setName(m_value);
			if (!next(true))
				return false;
		}
		else if (!root)
			return fail("expected a block name, found " + describe());
		Properties::Attributes attributes;
		bool present = false;
		if (!readAttributeList(attributes, present))
			return false;
		block.setAttributes(std::move(attributes));
		// The opening brace may stand on a later line than the name and attributes.
		if (!skipNewlines())
			return false;
		if (!isPunct('{'))
			return fail("expected '{' to open block '" + block.name() + "', found " + describe());
		return true;
	}

	/// The current token is the opening brace; reads up to and including the closing one.
	bool readBlockBody(Properties& block, int depth)
	{
		// Also bounds the recursion. With a limit of 64, a block at depth 64 is read and one at 65
		// is refused.
		if (depth > m_limits.maxDepth)
			return fail("blocks are nested deeper than " + std::to_string(m_limits.maxDepth) + " levels");
		if (!count())
			return false;
		while (true)
		{
			if (!next(true) || !skipNewlines())
				return false;
			if (isPunct('}'))
				return true;
			if (m_token == Token::End)
				return fail("block '" + block.name() + "' is not closed");
			if (m_token != Token::Word && m_token != Token::String)
				return fail("expected a parameter or a block, found " + describe());
			std::string name = m_value;
			// Kept for readParam(), which may have to report the key after the reader has moved
			// on.
			size_t nameLine = m_tokenLine;
			if (!next(true))
				return false;
			if (isPunct('='))
			{
				if (!readParam(block, name, nameLine))
					return false;
				// On "a = 1 }" the parameter stops at the brace, which closes this block. Fetching
				// another token first would lose it.
				if (isPunct('}'))
					return true;
				continue;
			}
			// Attached before its brace has been seen; if that fails, parse() discards the whole
			// root, so no half-read block reaches the caller.
			Properties* sub = block.addSubProperties(name);
			// A line end is let through because the brace may follow on a later line; a parameter,
			// in contrast, needs its '=' on the line where the name ends.
			if (isPunct('(') || isPunct('{') || m_token == Token::Newline)
			{
				Properties::Attributes attributes;
				bool present = false;
				if (!readAttributeList(attributes, present))
					return false;
				sub->setAttributes(std::move(attributes));
				if (!skipNewlines())
					return false;
				if (!isPunct('{'))
					return fail("expected '=' or '{' after '" + name + "', found " + describe());
				if (!readBlockBody(*sub, depth + 1))
					return false;
				continue;
			}
			return fail("expected '=' or '{' after '" + name + "', found " + describe());
		}
	}

	/// After "name =": the value, optional settings and attributes, then the end of the line.
	/// Leaves the current token on the line end (consumed) or a closing brace.
	bool readParam(Properties& block, const std::string& key, size_t keyLine)
	{
		if (block.hasParam(key))
		{
			// The current token is '=', which lies on a later line than the key's start if a
			// quoted key contains a line break.
			m_tokenLine = keyLine;
			return fail("parameter '" + key + "' is given twice");
		}
		// Value mode must be on before the first word is read, or a value starting with ',' or ':'
		// would come back as punctuation.
		if (!count() || !next(false))
			return false;
		std::string value;
		if (m_token == Token::String)
		{
			value = m_value;
			if (!next(true))
				return false;
		}
		else
		{
			// A run of bare words on this line, joined by single blanks.
			bool first = true;
			// "10:30,   noon" arrives as two words and becomes "10:30, noon". A line end straight
			// after '=' skips the loop and leaves an empty value.
			while (m_token == Token::Word)
			{
				if (!first)
					value += ' ';
				value += m_value;
				first = false;
				if (!next(false))
					return false;
			}
			// Catches bare words followed by a quote; the reverse order is refused by the check
			// for a line end below.
			if (m_token == Token::String)
				return fail("the value of '" + key + "' mixes quoted text and bare words");
		}
		std::optional<std::string> def;
		std::optional<int> kind;
		Properties::Attributes attributes;
		bool present = false;
		if (!readSettings(key, def, kind) || !readAttributeList(attributes, present))
			return false;
		if (m_token != Token::Newline && m_token != Token::End && !isPunct('}'))
			return fail("unexpected " + describe() + " after the value of '" + key + "'");
		// A parameter is always inside a block, so the document cannot end here.
		if (m_token == Token::End)
			return fail("block '" + block.name() + "' is not closed");
		// Nothing is stored until the whole parameter has parsed.
		block.setParamText(key, std::move(value));
		if (def)
			block.setParamDefaultText(key, std::move(*def));
		if (kind)
			block.setParamType(key, *kind);
		// Tests present rather than the list's size, so an explicit "()" is passed on as well.
		if (present)
			block.setParamAttributes(key, attributes);
		return true;
	}

	// A view, so the document must outlive the reader; the limits below are held by reference
	// under the same condition.
	std::string_view m_text;
	const PropertiesIO::Limits& m_limits;
	size_t m_pos = 0;
	// Line of the read position, while m_tokenLine is that of the current token; they differ after
	// a line end or a multi-line quoted text.
	size_t m_line = 1;
	size_t m_tokenLine = 1;
	Token m_token = Token::End;
	char m_punct = 0;
	std::string m_value;
	size_t m_entries = 0;
	std::string m_error;
};

}    // namespace

std::string PropertiesIO::writeText(const Properties& properties)
{
	std::string out;
	// Depth 0 marks the root, which may be nameless and is not indented.
	writeTextBlock(out, properties, 0);
	return out;
}

std::unique_ptr<Properties> PropertiesIO::readText(std::string_view document, std::string* error, const Limits& limits)
{
	// The reader lives only for this expression, so the view and reference it holds stay valid
	// throughout.
	return TextReader(document, limits).read(error);
}

}    // namespace Talvoren
