#include "extension/config/json_value.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "extension/text/ascii.h"
#include "extension/text/quote.h"
#include "extension/text/utf8.h"

namespace extension::config {
namespace {

// What a byte did to the scanner. The reader needs only these: a value ends after a closing bracket at the
// top level, or just before the byte that gave END.
enum class Op { CONTINUE, CLOSE, END, SYNTAX_ERROR };

// What an open object or array expects next.
enum class Container { OBJECT_KEY, OBJECT_VALUE, ARRAY_VALUE };

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return text::IsAsciiDigit(static_cast<char>(c)); }
bool IsHighSurrogate(char32_t code) { return code >= 0xD800 && code <= 0xDBFF; }
bool IsLowSurrogate(char32_t code) { return code >= 0xDC00 && code <= 0xDFFF; }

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

// `bytes` with each byte that starts no well-formed UTF-8 sequence replaced by U+FFFD. The escapes are decoded
// into `bytes` already, and that changes nothing: an encoded character never starts with a continuation byte, so
// it cannot complete a sequence cut short just before it, and it is itself read whole.
std::string ReplaceIllFormed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = text::DecodeCodePoint(bytes.substr(i)).second;
    if (length == 0) {
      text::AppendCodePoint(out, REPLACEMENT_CHARACTER);
      ++i;
    } else {
      out += bytes.substr(i, length);
      i += length;
    }
  }
  return out;
}

// JSON syntax, one byte at a time, each value given to the events as soon as it is complete. Each state is a
// member function; the messages are those config_reader.h lists.
class JsonScanner {
 public:
  explicit JsonScanner(JsonEvents& events) : events_(events) {}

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
    if (container == Container::ARRAY_VALUE) {
      events_.BeginArray();
    } else {
      events_.BeginObject();
    }
    return Next(state);
  }
  Op StartLiteral(std::string_view literal) {
    literal_ = literal;
    literalRead_ = 1;
    return Next(&JsonScanner::InLiteral);
  }
  // Keeps a byte of the number or string being read.
  Op Take(unsigned char c, State state) {
    token_ += static_cast<char>(c);
    return Next(state);
  }

  Op BeginValueOrEmpty(unsigned char c) {
    if (IsSpace(c)) return Op::CONTINUE;
    if (c == ']') return EndValue(c);
    return BeginValue(c);
  }

  Op BeginValue(unsigned char c) {
    if (IsSpace(c)) return Op::CONTINUE;
    switch (c) {
      case '{': return Open(c, Container::OBJECT_KEY, &JsonScanner::BeginStringOrEmpty);
      case '[': return Open(c, Container::ARRAY_VALUE, &JsonScanner::BeginValueOrEmpty);
      case '"': return Next(&JsonScanner::InString);
      case '-': return Take(c, &JsonScanner::Negative);
      case '0': return Take(c, &JsonScanner::Zero);
      case 't': return StartLiteral("true");
      case 'f': return StartLiteral("false");
      case 'n': return StartLiteral("null");
      default: break;
    }
    if (c >= '1' && c <= '9') return Take(c, &JsonScanner::Integer);
    return Fail(c, "looking for beginning of value");
  }

  Op BeginStringOrEmpty(unsigned char c) {
    if (IsSpace(c)) return Op::CONTINUE;
    if (c == '}') {
      containers_.back() = Container::OBJECT_VALUE;
      return EndValue(c);
    }
    return BeginString(c);
  }

  Op BeginString(unsigned char c) {
    if (IsSpace(c)) return Op::CONTINUE;
    if (c == '"') return Next(&JsonScanner::InString);
    return Fail(c, "looking for beginning of object key string");
  }

  Op EndValue(unsigned char c) {
    if (containers_.empty()) return Next(&JsonScanner::EndTop, Op::END);
    if (IsSpace(c)) return Next(&JsonScanner::EndValue);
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
          events_.EndObject();
          return Next(&JsonScanner::EndValue, Op::CLOSE);
        }
        return Fail(c, "after object key:value pair");
      case Container::ARRAY_VALUE:
        if (c == ',') return Next(&JsonScanner::BeginValue);
        if (c == ']') {
          containers_.pop_back();
          events_.EndArray();
          return Next(&JsonScanner::EndValue, Op::CLOSE);
        }
        return Fail(c, "after array element");
    }
    return Fail(c, "");
  }

  // The value is complete; whatever follows is not examined.
  Op EndTop(unsigned char) { return Op::END; }

  Op InString(unsigned char c) {
    if (c == '"') return EndString();
    if (c == '\\') return Next(&JsonScanner::InStringEscape);
    if (c < 0x20) return Fail(c, "in string literal");
    EndSurrogate();
    if (c >= 0x80) multiByte_ = true;
    token_ += static_cast<char>(c);
    return Op::CONTINUE;
  }

  // A string is a member's name while its object waits for a key.
  Op EndString() {
    EndSurrogate();
    std::string value = multiByte_ ? ReplaceIllFormed(token_) : std::move(token_);
    token_.clear();
    multiByte_ = false;
    if (!containers_.empty() && containers_.back() == Container::OBJECT_KEY) {
      events_.Key(std::move(value));
    } else {
      events_.String(std::move(value));
    }
    return Next(&JsonScanner::EndValue);
  }

  Op InStringEscape(unsigned char c) {
    if (c == 'u') {
      hexDigits_ = 0;
      codeUnit_ = 0;
      return Next(&JsonScanner::InStringEscapeU);
    }
    char decoded = 0;
    switch (c) {
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case '\\':
      case '/':
      case '"': decoded = static_cast<char>(c); break;
      default: return Fail(c, "in string escape code");
    }
    EndSurrogate();
    token_ += decoded;
    return Next(&JsonScanner::InString);
  }

  Op InStringEscapeU(unsigned char c) {
    const char digit = static_cast<char>(c);
    if (!text::IsHexDigit(digit)) return Fail(c, "in \\u hexadecimal character escape");
    codeUnit_ = codeUnit_ << 4 | text::ParseHex(std::string_view(&digit, 1)).value_or(0);
    if (++hexDigits_ < 4) return Op::CONTINUE;
    AddCodeUnit(codeUnit_);
    return Next(&JsonScanner::InString);
  }

  // A UTF-16 code unit from a "\u" escape. A high surrogate waits for the low one that must follow it at once.
  void AddCodeUnit(char32_t unit) {
    if (highSurrogate_ != 0 && IsLowSurrogate(unit)) {
      text::AppendCodePoint(token_, 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit - 0xDC00));
      highSurrogate_ = 0;
      return;
    }
    EndSurrogate();
    if (IsHighSurrogate(unit)) {
      highSurrogate_ = unit;
    } else {
      text::AppendCodePoint(token_, IsLowSurrogate(unit) ? REPLACEMENT_CHARACTER : unit);
    }
  }

  // Whatever follows a high surrogate but its low one leaves it unpaired.
  void EndSurrogate() {
    if (highSurrogate_ == 0) return;
    text::AppendCodePoint(token_, REPLACEMENT_CHARACTER);
    highSurrogate_ = 0;
  }

  Op Negative(unsigned char c) {
    if (c == '0') return Take(c, &JsonScanner::Zero);
    if (c >= '1' && c <= '9') return Take(c, &JsonScanner::Integer);
    return Fail(c, "in numeric literal");
  }

  Op Integer(unsigned char c) {
    if (IsDigit(c)) return Take(c, &JsonScanner::Integer);
    return Zero(c);
  }

  // After a leading zero, or after the digits of the integer part.
  Op Zero(unsigned char c) {
    if (c == '.') return Take(c, &JsonScanner::Dot);
    if (c == 'e' || c == 'E') return Take(c, &JsonScanner::Exponent);
    return EndNumber(c);
  }

  Op Dot(unsigned char c) {
    if (IsDigit(c)) return Take(c, &JsonScanner::Fraction);
    return Fail(c, "after decimal point in numeric literal");
  }

  Op Fraction(unsigned char c) {
    if (IsDigit(c)) return Take(c, &JsonScanner::Fraction);
    if (c == 'e' || c == 'E') return Take(c, &JsonScanner::Exponent);
    return EndNumber(c);
  }

  Op Exponent(unsigned char c) {
    if (c == '+' || c == '-') return Take(c, &JsonScanner::ExponentSign);
    return ExponentSign(c);
  }

  Op ExponentSign(unsigned char c) {
    if (IsDigit(c)) return Take(c, &JsonScanner::ExponentDigits);
    return Fail(c, "in exponent of numeric literal");
  }

  Op ExponentDigits(unsigned char c) {
    if (IsDigit(c)) return Take(c, &JsonScanner::ExponentDigits);
    return EndNumber(c);
  }

  // A number ends at the first byte that cannot continue it, which is then read as what follows the value.
  Op EndNumber(unsigned char c) {
    events_.Number(token_);
    token_.clear();
    return EndValue(c);
  }

  Op InLiteral(unsigned char c) {
    const unsigned char expected = literal_[literalRead_];
    if (c != expected) return Fail(c, fmt::format("in literal {} (expecting {})", literal_, QuoteByte(expected)));
    if (++literalRead_ < literal_.size()) return Op::CONTINUE;
    if (literal_ == "null") {
      events_.Null();
    } else {
      events_.Bool(literal_ == "true");
    }
    return Next(&JsonScanner::EndValue);
  }

  // After an error every byte is an error.
  Op Failed(unsigned char) { return Op::SYNTAX_ERROR; }

  JsonEvents& events_;
  State step_ = &JsonScanner::BeginValue;
  std::vector<Container> containers_;
  std::string_view literal_;
  std::size_t literalRead_ = 0;
  // The number, or the string decoded so far.
  std::string token_;
  // Whether the string holds a byte from 0x80 up, and so may hold ill-formed UTF-8.
  bool multiByte_ = false;
  int hexDigits_ = 0;
  char32_t codeUnit_ = 0;
  // A high surrogate escape not yet followed by anything; 0 for none.
  char32_t highSurrogate_ = 0;
  std::string error_;
};

}  // namespace

api::Status ReadJsonValue(std::istream& input, JsonEvents& events) {
  std::streambuf* const source = input.rdbuf();
  JsonScanner scanner(events);
  bool started = false;
  while (true) {
    const int next = source == nullptr ? std::char_traits<char>::eof() : source->sbumpc();
    if (next == std::char_traits<char>::eof()) {
      // The end of the input ends a number or a literal at the top level; anything else is cut short.
      if (scanner.Step(' ') == Op::END) return {};
      return api::Fail(started ? "unexpected EOF" : "EOF");
    }
    const auto c = static_cast<unsigned char>(next);
    const Op op = scanner.Step(c);
    if (op == Op::END) return {};
    if (op == Op::SYNTAX_ERROR) return api::Fail(scanner.Error());
    started = started || !IsSpace(c);
    if (op == Op::CLOSE && scanner.Complete()) return {};
  }
}

}  // namespace extension::config
