#include "extension/config/json_value.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "extension/text/ascii.h"
#include "extension/text/quote.h"
#include "extension/text/utf8.h"

namespace extension::config {
namespace {

// What a byte did to the scanner. The decoder needs only these: a value ends after a closing bracket at the
// top level, or just before the byte that gave END.
enum class Op { CONTINUE, SKIP_SPACE, END_OBJECT, END_ARRAY, END, SYNTAX_ERROR };

// What an open object or array expects next.
enum class Container { OBJECT_KEY, OBJECT_VALUE, ARRAY_VALUE };

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return text::IsAsciiDigit(static_cast<char>(c)); }

// A byte as the messages show it: in single quotes, escaped like a quoted string; a byte from 0x80 up stands
// for the character with that number, so a stray UTF-8 byte order mark reads 'ï'.
std::string QuoteByte(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string character;
  text::AppendCodePoint(character, c);
  const std::string quoted = text::Quote(character);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// JSON syntax, one byte at a time. Each state is a member function; the messages are those config_reader.h lists.
class JsonScanner {
 public:
  Op Step(unsigned char c) { return (this->*step_)(c); }
  // True once the outermost object or array is closed.
  bool Complete() const { return containers_.empty(); }
  const std::string& Error() const { return error_; }

 private:
  using State = Op (JsonScanner::*)(unsigned char);

  Op Next(State state, Op op = Op::CONTINUE) {
    step_ = state;
    return op;
  }
  Op Fail(unsigned char c, std::string_view context) {
    error_ = fmt::format("invalid character {} {}", QuoteByte(c), context);
    return Next(&JsonScanner::Failed, Op::SYNTAX_ERROR);
  }
  Op Open(unsigned char c, Container container, State state) {
    containers_.push_back(container);
    if (containers_.size() > MAX_JSON_DEPTH) return Fail(c, "exceeded max depth");
    return Next(state);
  }
  Op StartLiteral(std::string_view literal) {
    literal_ = literal;
    literalRead_ = 1;
    return Next(&JsonScanner::InLiteral);
  }

  Op BeginValueOrEmpty(unsigned char c) {
    if (IsSpace(c)) return Op::SKIP_SPACE;
    if (c == ']') return EndValue(c);
    return BeginValue(c);
  }

  Op BeginValue(unsigned char c) {
    if (IsSpace(c)) return Op::SKIP_SPACE;
    switch (c) {
      case '{': return Open(c, Container::OBJECT_KEY, &JsonScanner::BeginStringOrEmpty);
      case '[': return Open(c, Container::ARRAY_VALUE, &JsonScanner::BeginValueOrEmpty);
      case '"': return Next(&JsonScanner::InString);
      case '-': return Next(&JsonScanner::Negative);
      case '0': return Next(&JsonScanner::Zero);
      case 't': return StartLiteral("true");
      case 'f': return StartLiteral("false");
      case 'n': return StartLiteral("null");
      default: break;
    }
    if (c >= '1' && c <= '9') return Next(&JsonScanner::Integer);
    return Fail(c, "looking for beginning of value");
  }

  Op BeginStringOrEmpty(unsigned char c) {
    if (IsSpace(c)) return Op::SKIP_SPACE;
    if (c == '}') {
      containers_.back() = Container::OBJECT_VALUE;
      return EndValue(c);
    }
    return BeginString(c);
  }

  Op BeginString(unsigned char c) {
    if (IsSpace(c)) return Op::SKIP_SPACE;
    if (c == '"') return Next(&JsonScanner::InString);
    return Fail(c, "looking for beginning of object key string");
  }

  Op EndValue(unsigned char c) {
    if (containers_.empty()) return Next(&JsonScanner::EndTop, Op::END);
    if (IsSpace(c)) return Next(&JsonScanner::EndValue, Op::SKIP_SPACE);
    Container& container = containers_.back();
    switch (container) {
      case Container::OBJECT_KEY:
        if (c == ':') {
          container = Container::OBJECT_VALUE;
          return Next(&JsonScanner::BeginValue);
        }
        return Fail(c, "after object key");
      case Container::OBJECT_VALUE:
        if (c == ',') {
          container = Container::OBJECT_KEY;
          return Next(&JsonScanner::BeginString);
        }
        if (c == '}') {
          containers_.pop_back();
          return Next(&JsonScanner::EndValue, Op::END_OBJECT);
        }
        return Fail(c, "after object key:value pair");
      case Container::ARRAY_VALUE:
        if (c == ',') return Next(&JsonScanner::BeginValue);
        if (c == ']') {
          containers_.pop_back();
          return Next(&JsonScanner::EndValue, Op::END_ARRAY);
        }
        return Fail(c, "after array element");
    }
    return Fail(c, "");
  }

  // The value is complete; whatever follows is not examined.
  Op EndTop(unsigned char) { return Op::END; }

  Op InString(unsigned char c) {
    if (c == '"') return Next(&JsonScanner::EndValue);
    if (c == '\\') return Next(&JsonScanner::InStringEscape);
    if (c < 0x20) return Fail(c, "in string literal");
    return Op::CONTINUE;
  }

  Op InStringEscape(unsigned char c) {
    switch (c) {
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case '\\':
      case '/':
      case '"': return Next(&JsonScanner::InString);
      case 'u': return StartUnicodeEscape();
      default: return Fail(c, "in string escape code");
    }
  }

  Op StartUnicodeEscape() {
    hexDigits_ = 0;
    return Next(&JsonScanner::InStringEscapeU);
  }

  Op InStringEscapeU(unsigned char c) {
    if (!text::IsHexDigit(static_cast<char>(c))) return Fail(c, "in \\u hexadecimal character escape");
    return ++hexDigits_ == 4 ? Next(&JsonScanner::InString) : Op::CONTINUE;
  }

  Op Negative(unsigned char c) {
    if (c == '0') return Next(&JsonScanner::Zero);
    if (c >= '1' && c <= '9') return Next(&JsonScanner::Integer);
    return Fail(c, "in numeric literal");
  }

  Op Integer(unsigned char c) {
    if (IsDigit(c)) return Op::CONTINUE;
    return Zero(c);
  }

  // After a leading zero, or after the digits of the integer part.
  Op Zero(unsigned char c) {
    if (c == '.') return Next(&JsonScanner::Dot);
    if (c == 'e' || c == 'E') return Next(&JsonScanner::Exponent);
    return EndValue(c);
  }

  Op Dot(unsigned char c) {
    if (IsDigit(c)) return Next(&JsonScanner::Fraction);
    return Fail(c, "after decimal point in numeric literal");
  }

  Op Fraction(unsigned char c) {
    if (IsDigit(c)) return Op::CONTINUE;
    if (c == 'e' || c == 'E') return Next(&JsonScanner::Exponent);
    return EndValue(c);
  }

  Op Exponent(unsigned char c) {
    if (c == '+' || c == '-') return Next(&JsonScanner::ExponentSign);
    return ExponentSign(c);
  }

  Op ExponentSign(unsigned char c) {
    if (IsDigit(c)) return Next(&JsonScanner::ExponentDigits);
    return Fail(c, "in exponent of numeric literal");
  }

  Op ExponentDigits(unsigned char c) {
    if (IsDigit(c)) return Op::CONTINUE;
    return EndValue(c);
  }

  Op InLiteral(unsigned char c) {
    const unsigned char expected = literal_[literalRead_];
    if (c != expected) return Fail(c, fmt::format("in literal {} (expecting {})", literal_, QuoteByte(expected)));
    return ++literalRead_ == literal_.size() ? Next(&JsonScanner::EndValue) : Op::CONTINUE;
  }

  // After an error every byte is an error.
  Op Failed(unsigned char) { return Op::SYNTAX_ERROR; }

  State step_ = &JsonScanner::BeginValue;
  std::vector<Container> containers_;
  std::string_view literal_;
  std::size_t literalRead_ = 0;
  int hexDigits_ = 0;
  std::string error_;
};

bool HasNonSpace(std::string_view bytes) {
  for (const char c : bytes) {
    if (!IsSpace(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// The four checked digits of a "\u" escape.
int HexValue(std::string_view digits) { return static_cast<int>(text::ParseHex(digits).value_or(0)); }

bool IsHighSurrogate(int code) { return code >= 0xD800 && code <= 0xDBFF; }
bool IsLowSurrogate(int code) { return code >= 0xDC00 && code <= 0xDFFF; }

// Copies the escape at `json[at]` (a backslash), an unpaired surrogate as "\ufffd"; gives its length.
// The syntax is checked, so "\u" is followed by four hexadecimal digits.
std::size_t CopyEscape(std::string_view json, std::size_t at, std::string& out) {
  if (json[at + 1] != 'u') {
    out += json.substr(at, 2);
    return 2;
  }
  const int code = HexValue(json.substr(at + 2, 4));
  if (code < 0xD800 || code > 0xDFFF) {
    out += json.substr(at, 6);
    return 6;
  }
  const std::string_view following = json.substr(at + 6, 6);
  if (IsHighSurrogate(code) && following.size() == 6 && following.starts_with("\\u") &&
      IsLowSurrogate(HexValue(following.substr(2)))) {
    out += json.substr(at, 12);
    return 12;
  }
  out += "\\ufffd";
  return 6;
}

// A file with an ill-formed UTF-8 byte or an unpaired surrogate escape in a string still reads, with U+FFFD in
// their place; the JSON library would refuse the whole text, so they are replaced before the library sees it.
std::string ReplaceInvalidText(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  for (std::size_t i = 0; i < json.size();) {
    const unsigned char c = static_cast<unsigned char>(json[i]);
    if (inString && c == '\\') {
      i += CopyEscape(json, i, out);
      continue;
    }
    if (inString && c >= 0x80) {
      const std::size_t length = text::DecodeCodePoint(json.substr(i)).second;
      out += length == 0 ? REPLACEMENT_CHARACTER : json.substr(i, length);
      i += length == 0 ? 1 : length;
      continue;
    }
    if (c == '"') inString = !inString;
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

}  // namespace

api::Result<std::string> ReadJsonValue(std::istream& input) {
  std::streambuf* const source = input.rdbuf();
  JsonScanner scanner;
  std::string value;
  while (true) {
    const int next = source == nullptr ? std::char_traits<char>::eof() : source->sbumpc();
    if (next == std::char_traits<char>::eof()) {
      // The end of the input ends a number or a literal at the top level; anything else is cut short.
      if (scanner.Step(' ') == Op::END) break;
      return api::Fail(HasNonSpace(value) ? "unexpected EOF" : "EOF");
    }
    const auto c = static_cast<unsigned char>(next);
    const Op op = scanner.Step(c);
    if (op == Op::END) break;
    value += static_cast<char>(c);
    if (op == Op::SYNTAX_ERROR) return api::Fail(scanner.Error());
    if ((op == Op::END_OBJECT || op == Op::END_ARRAY) && scanner.Complete()) break;
  }
  return ReplaceInvalidText(value);
}

}  // namespace extension::config
