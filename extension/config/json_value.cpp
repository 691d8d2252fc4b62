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
// top level, or just before the byte that gave End.
enum class Op { Continue, SkipSpace, EndObject, EndArray, End, Error };

// What an open object or array expects next.
enum class Container { ObjectKey, ObjectValue, ArrayValue };

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A byte as the messages show it: in single quotes, escaped like a quoted string; a byte from 0x80 up stands
// for the character with that number, so a stray UTF-8 byte order mark reads 'ï'.
std::string quoteByte(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string character;
  text::AppendRune(character, c);
  const std::string quoted = text::Quote(character);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// JSON syntax, one byte at a time. Each state is a member function; the messages are the standard decoder's.
class Scanner {
 public:
  Op Step(unsigned char c) { return (this->*step_)(c); }
  // True once the outermost object or array is closed.
  bool Complete() const { return containers_.empty(); }
  const std::string& Error() const { return error_; }

 private:
  using State = Op (Scanner::*)(unsigned char);

  Op next(State state, Op op = Op::Continue) {
    step_ = state;
    return op;
  }
  Op fail(unsigned char c, std::string_view context) {
    error_ = fmt::format("invalid character {} {}", quoteByte(c), context);
    return next(&Scanner::failed, Op::Error);
  }
  Op open(unsigned char c, Container container, State state) {
    containers_.push_back(container);
    if (containers_.size() > MAX_JSON_DEPTH) return fail(c, "exceeded max depth");
    return next(state);
  }
  Op startLiteral(std::string_view literal) {
    literal_ = literal;
    literalRead_ = 1;
    return next(&Scanner::inLiteral);
  }

  Op beginValueOrEmpty(unsigned char c) {
    if (isSpace(c)) return Op::SkipSpace;
    if (c == ']') return endValue(c);
    return beginValue(c);
  }

  Op beginValue(unsigned char c) {
    if (isSpace(c)) return Op::SkipSpace;
    switch (c) {
      case '{': return open(c, Container::ObjectKey, &Scanner::beginStringOrEmpty);
      case '[': return open(c, Container::ArrayValue, &Scanner::beginValueOrEmpty);
      case '"': return next(&Scanner::inString);
      case '-': return next(&Scanner::negative);
      case '0': return next(&Scanner::zero);
      case 't': return startLiteral("true");
      case 'f': return startLiteral("false");
      case 'n': return startLiteral("null");
      default: break;
    }
    if (c >= '1' && c <= '9') return next(&Scanner::integer);
    return fail(c, "looking for beginning of value");
  }

  Op beginStringOrEmpty(unsigned char c) {
    if (isSpace(c)) return Op::SkipSpace;
    if (c == '}') {
      containers_.back() = Container::ObjectValue;
      return endValue(c);
    }
    return beginString(c);
  }

  Op beginString(unsigned char c) {
    if (isSpace(c)) return Op::SkipSpace;
    if (c == '"') return next(&Scanner::inString);
    return fail(c, "looking for beginning of object key string");
  }

  Op endValue(unsigned char c) {
    if (containers_.empty()) return next(&Scanner::endTop, Op::End);
    if (isSpace(c)) return next(&Scanner::endValue, Op::SkipSpace);
    Container& container = containers_.back();
    switch (container) {
      case Container::ObjectKey:
        if (c == ':') {
          container = Container::ObjectValue;
          return next(&Scanner::beginValue);
        }
        return fail(c, "after object key");
      case Container::ObjectValue:
        if (c == ',') {
          container = Container::ObjectKey;
          return next(&Scanner::beginString);
        }
        if (c == '}') {
          containers_.pop_back();
          return next(&Scanner::endValue, Op::EndObject);
        }
        return fail(c, "after object key:value pair");
      case Container::ArrayValue:
        if (c == ',') return next(&Scanner::beginValue);
        if (c == ']') {
          containers_.pop_back();
          return next(&Scanner::endValue, Op::EndArray);
        }
        return fail(c, "after array element");
    }
    return fail(c, "");
  }

  // The value is complete; whatever follows is not examined.
  Op endTop(unsigned char) { return Op::End; }

  Op inString(unsigned char c) {
    if (c == '"') return next(&Scanner::endValue);
    if (c == '\\') return next(&Scanner::inStringEscape);
    if (c < 0x20) return fail(c, "in string literal");
    return Op::Continue;
  }

  Op inStringEscape(unsigned char c) {
    switch (c) {
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case '\\':
      case '/':
      case '"': return next(&Scanner::inString);
      case 'u': return startUnicodeEscape();
      default: return fail(c, "in string escape code");
    }
  }

  Op startUnicodeEscape() {
    hexDigits_ = 0;
    return next(&Scanner::inStringEscapeU);
  }

  Op inStringEscapeU(unsigned char c) {
    if (!text::IsHexDigit(static_cast<char>(c))) return fail(c, "in \\u hexadecimal character escape");
    return ++hexDigits_ == 4 ? next(&Scanner::inString) : Op::Continue;
  }

  Op negative(unsigned char c) {
    if (c == '0') return next(&Scanner::zero);
    if (c >= '1' && c <= '9') return next(&Scanner::integer);
    return fail(c, "in numeric literal");
  }

  Op integer(unsigned char c) {
    if (isDigit(c)) return Op::Continue;
    return zero(c);
  }

  // After a leading zero, or after the digits of the integer part.
  Op zero(unsigned char c) {
    if (c == '.') return next(&Scanner::dot);
    if (c == 'e' || c == 'E') return next(&Scanner::exponent);
    return endValue(c);
  }

  Op dot(unsigned char c) {
    if (isDigit(c)) return next(&Scanner::fraction);
    return fail(c, "after decimal point in numeric literal");
  }

  Op fraction(unsigned char c) {
    if (isDigit(c)) return Op::Continue;
    if (c == 'e' || c == 'E') return next(&Scanner::exponent);
    return endValue(c);
  }

  Op exponent(unsigned char c) {
    if (c == '+' || c == '-') return next(&Scanner::exponentSign);
    return exponentSign(c);
  }

  Op exponentSign(unsigned char c) {
    if (isDigit(c)) return next(&Scanner::exponentDigits);
    return fail(c, "in exponent of numeric literal");
  }

  Op exponentDigits(unsigned char c) {
    if (isDigit(c)) return Op::Continue;
    return endValue(c);
  }

  Op inLiteral(unsigned char c) {
    const unsigned char expected = literal_[literalRead_];
    if (c != expected) return fail(c, fmt::format("in literal {} (expecting {})", literal_, quoteByte(expected)));
    return ++literalRead_ == literal_.size() ? next(&Scanner::endValue) : Op::Continue;
  }

  // After an error every byte is an error.
  Op failed(unsigned char) { return Op::Error; }

  State step_ = &Scanner::beginValue;
  std::vector<Container> containers_;
  std::string_view literal_;
  std::size_t literalRead_ = 0;
  int hexDigits_ = 0;
  std::string error_;
};

bool hasNonSpace(std::string_view bytes) {
  for (const char c : bytes) {
    if (!isSpace(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// The four checked digits of a "\u" escape.
int hexValue(std::string_view digits) { return static_cast<int>(text::ParseHex(digits).value_or(0)); }

bool isHighSurrogate(int code) { return code >= 0xD800 && code <= 0xDBFF; }
bool isLowSurrogate(int code) { return code >= 0xDC00 && code <= 0xDFFF; }

// Copies the escape at `json[at]` (a backslash), an unpaired surrogate as "\ufffd"; gives its length.
// The syntax is checked, so "\u" is followed by four hexadecimal digits.
std::size_t copyEscape(std::string_view json, std::size_t at, std::string& out) {
  if (json[at + 1] != 'u') {
    out += json.substr(at, 2);
    return 2;
  }
  const int code = hexValue(json.substr(at + 2, 4));
  if (code < 0xD800 || code > 0xDFFF) {
    out += json.substr(at, 6);
    return 6;
  }
  const std::string_view following = json.substr(at + 6, 6);
  if (isHighSurrogate(code) && following.size() == 6 && following.starts_with("\\u") &&
      isLowSurrogate(hexValue(following.substr(2)))) {
    out += json.substr(at, 12);
    return 12;
  }
  out += "\\ufffd";
  return 6;
}

// The standard decoder turns every ill-formed UTF-8 byte and unpaired surrogate escape in a string into
// U+FFFD, where the JSON library would refuse the text; so they are replaced before the library sees them.
std::string replaceInvalidText(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  for (std::size_t i = 0; i < json.size();) {
    const unsigned char c = static_cast<unsigned char>(json[i]);
    if (inString && c == '\\') {
      i += copyEscape(json, i, out);
      continue;
    }
    if (inString && c >= 0x80) {
      const std::size_t length = text::DecodeRune(json.substr(i)).second;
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
  Scanner scanner;
  std::string value;
  while (true) {
    const int next = source == nullptr ? std::char_traits<char>::eof() : source->sbumpc();
    if (next == std::char_traits<char>::eof()) {
      // The end of the input ends a number or a literal at the top level; anything else is cut short.
      if (scanner.Step(' ') == Op::End) break;
      return api::Fail(hasNonSpace(value) ? "unexpected EOF" : "EOF");
    }
    const auto c = static_cast<unsigned char>(next);
    const Op op = scanner.Step(c);
    if (op == Op::End) break;
    value += static_cast<char>(c);
    if (op == Op::Error) return api::Fail(scanner.Error());
    if ((op == Op::EndObject || op == Op::EndArray) && scanner.Complete()) break;
  }
  return replaceInvalidText(value);
}

}  // namespace extension::config
