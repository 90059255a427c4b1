/*
 * Reads OpenQASM source text as tokens, on demand. next() skips blanks and comments, records the
 * line and column where the token starts, and then picks word, number, string or punctuation
 * scanning from the first byte. The position state moves only through advance() and the word loop
 * in next(), so each token's position is that of its first byte. Lexical errors are thrown from
 * fail(); tokenize() turns them into a result, and check_rest() lets them propagate. The free
 * helpers format kinds, tokens and single bytes for error messages.
 */
#include "qasm/qasm_lexer.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>

#include "common/fmt.h"

namespace kivo_qasm {
namespace {

using kivo_common::fill;

// Indexed by the numeric value of Tok, so the order must match the enum exactly; the static_assert
// below only checks that the count equals Eof + 1.
constexpr std::string_view kTokNames[] = {
    "Openqasm", "Include", "Qreg", "Creg", "Gate", "Opaque", "Barrier", "Measure", "Reset", "If",
    "Qubit", "Bit", "Else", "For", "While", "Box_", "Def", "Switch", "Case_", "Default_",
    "Int_", "Sin", "Cos", "Tan", "Exp", "Ln", "Sqrt", "Pi",
    "Ident", "Int", "BigInt", "Real", "Str",
    "LParen", "RParen", "LBracket", "RBracket", "LBrace", "RBrace", "Comma", "Semicolon", "Colon",
    "Plus", "Minus", "Star", "DoubleStar", "Slash", "Caret", "Arrow", "EqEq", "Eq", "Eof",
};
static_assert(std::size(kTokNames) == static_cast<size_t>(Tok::Eof) + 1);

// One spelling paired with the token kind it produces; matching is exact bytes.
struct Keyword {
  std::string_view word;
  Tok tok;
};

// The 28 keywords, case-sensitive; every other word is an identifier.
constexpr Keyword kKeywords[] = {
    {"OPENQASM", Tok::Openqasm}, {"include", Tok::Include}, {"qreg", Tok::Qreg},
    {"creg", Tok::Creg},         {"gate", Tok::Gate},       {"opaque", Tok::Opaque},
    {"barrier", Tok::Barrier},   {"measure", Tok::Measure}, {"reset", Tok::Reset},
    {"if", Tok::If},             {"qubit", Tok::Qubit},     {"bit", Tok::Bit},
    {"else", Tok::Else},         {"for", Tok::For},         {"while", Tok::While},
    {"box", Tok::Box_},          {"def", Tok::Def},         {"switch", Tok::Switch},
    {"case", Tok::Case_},        {"default", Tok::Default_}, {"int", Tok::Int_},
    {"sin", Tok::Sin},           {"cos", Tok::Cos},         {"tan", Tok::Tan},
    {"exp", Tok::Exp},           {"ln", Tok::Ln},           {"sqrt", Tok::Sqrt},
    {"pi", Tok::Pi},
};

// The underscore counts as a letter, so a word may start with '_'; digits are accepted only after
// the first byte of a word.
bool is_letter(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_'; }
bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }

// Every keyword is 2 to 8 bytes long ("if", "ln", "pi" up to "OPENQASM"), so words outside that
// range skip the linear table scan and are identifiers.
Tok keyword_or_ident(std::string_view word) {
  if (word.size() < 2 || word.size() > 8) return Tok::Ident;
  for (const Keyword& k : kKeywords)
    if (k.word == word) return k.tok;
  return Tok::Ident;
}

// Value of an all-digit lexeme when it fits a signed 64-bit integer.
bool fits_i64(std::string_view digits, int64_t& out) {
  // Before each step it checks that v * 10 + d cannot pass INT64_MAX by comparing v with (kMax -
  // d) / 10. Example: after 922337203685477580, digit 7 gives (kMax - 7) / 10 = …580, which passes
  // and yields INT64_MAX. Digit 8 gives …579, which fails, and the caller makes a BigInt. Leading
  // zeros leave v at 0, so "007" is 7.
  uint64_t v = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (kMax - d) / 10) return false;
    v = v * 10 + d;
  }
  out = static_cast<int64_t>(v);
  return true;
}

// Whether a real lexeme whose conversion was out of range overflowed (else
// it underflowed): the value is 0.d1d2... x 10^(lead + exponent), where
// lead counts the integer digits from the first significant one, or minus
// the zeros between the point and the first significant digit. Linear in
// the lexeme; the counts saturate far beyond any double's range.
bool overflows(std::string_view lexeme) {
  // Example "1e400": one integer digit, exponent 400, so lead + exponent = 401 > 0 and the result
  // is overflow. For "1e-400": 1 - 400 = -399, so the result is underflow. Zeros before the first
  // significant digit of the integer part are not counted.
  constexpr int64_t kCap = int64_t{1} << 40;
  int64_t int_digits = 0, zeros_after_point = 0, exponent = 0;
  bool point = false, significant = false;
  size_t i = 0;
  for (; i < lexeme.size() && lexeme[i] != 'e' && lexeme[i] != 'E'; ++i) {
    const char c = lexeme[i];
    if (c == '.') {
      point = true;
    } else if (!significant && c == '0') {
      if (point && zeros_after_point < kCap) ++zeros_after_point;
    } else {
      significant = true;
      if (!point && int_digits < kCap) ++int_digits;
    }
  }
  // Exponent digits, with an optional sign; the counter stops growing at the cap, so it stays far
  // inside int64.
  if (i < lexeme.size()) {
    ++i;
    bool negative = false;
    if (i < lexeme.size() && (lexeme[i] == '+' || lexeme[i] == '-')) negative = lexeme[i++] == '-';
    for (; i < lexeme.size(); ++i)
      if (exponent < kCap) exponent = exponent * 10 + (lexeme[i] - '0');
    if (negative) exponent = -exponent;
  }
  // Both terms are capped near 2^44, so the sum cannot overflow.
  const int64_t lead = int_digits > 0 ? int_digits : -zeros_after_point;
  return lead + exponent > 0;
}

}  // namespace

// The caller must pass a valid Tok; the value is used directly as an array index.
std::string_view tok_name(Tok t) { return kTokNames[static_cast<size_t>(t)]; }

// Identifiers, big integers and strings show their text through debug_str, Int shows its decimal
// value and Real goes through debug_f64. Keywords and punctuation carry no payload and print only
// the kind name.
std::string token_debug(const Token& t) {
  std::string out(tok_name(t.tok));
  switch (t.tok) {
    case Tok::Ident:
    case Tok::BigInt:
    case Tok::Str:
      return out + "(" + kivo_common::debug_str(t.text) + ")";
    case Tok::Int:
      return out + "(" + std::to_string(t.int_value) + ")";
    case Tok::Real:
      return out + "(" + kivo_common::debug_f64(t.real_value) + ")";
    default:
      return out;
  }
}

// Each byte is taken as the code point of the same value. Bytes from 0xa1 up are written as
// two-byte UTF-8: 0xc3 gives 0xc0 | 3 = 0xc3 and 0x80 | 0x03 = 0x83, which prints as 'Ã'. A double
// quote prints as it is.
std::string char_debug(unsigned char b) {
  switch (b) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\t': return "'\\t'";
    case '\r': return "'\\r'";
    case '\n': return "'\\n'";
    case '\0': return "'\\0'";
    default: break;
  }
  // C0 and C1 controls, DEL, the no-break space and the soft hyphen are not
  // printable and are written by their code.
  if (b < 0x20 || (b >= 0x7f && b <= 0xa0) || b == 0xad) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", b);
    return buf;
  }
  std::string out = "'";
  if (b < 0x80) {
    out += static_cast<char>(b);
  } else {  // U+00A1..U+00FF in UTF-8
    out += static_cast<char>(0xc0 | (b >> 6));
    out += static_cast<char>(0x80 | (b & 0x3f));
  }
  return out + "'";
}

// The loop pushes the Eof token before testing it, so the list ends with exactly one Eof. Any
// error thrown part way through drops the tokens read so far and returns only the error.
QasmResult<std::vector<Token>> Lexer::tokenize() && {
  // The list grows with what is read; nothing is set aside in advance.
  std::vector<Token> out;
  try {
    do {
      out.push_back(next());
    } while (out.back().tok != Tok::Eof);
  } catch (QasmError& e) {
    return QasmResult<std::vector<Token>>::err(std::move(e));
  }
  return out;
}

// Tokens are discarded as they are read; a lexical error escapes as the thrown QasmError.
void Lexer::check_rest() {
  while (next().tok != Tok::Eof) {
  }
}

// Declared [[noreturn]]: the loops in skip_blank and lex_string depend on it, because they do not
// check their bounds again after calling it.
void Lexer::fail(uint64_t line, uint64_t col, std::string msg) const {
  throw QasmError::lex(line, col, std::move(msg));
}

// The caller must ensure pos_ < src_.size(). Columns count bytes, so a two-byte UTF-8 character
// moves the column by 2.
void Lexer::advance() {
  if (src_[pos_++] == '\n') {
    ++line_;
    col_ = 1;
  } else {
    ++col_;
  }
}

void Lexer::skip_blank() {
  while (pos_ < src_.size()) {
    const char b = src_[pos_];
    if (b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r') {
      advance();
    } else if (b == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
      while (pos_ < src_.size() && src_[pos_] != '\n') advance();
    } else if (b == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '*') {
      const uint64_t line = line_, col = col_;
      advance();
      advance();
      for (;;) {
        if (pos_ >= src_.size()) fail(line, col, "unterminated block comment (missing `*/`)");
        if (src_[pos_] == '*' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
          advance();
          advance();
          break;
        }
        advance();
      }
    } else {
      return;
    }
  }
}

// Accepts digits, at most one point before any exponent, and one exponent with an optional sign,
// then stops at the first byte that does not fit. So "1.5.2" splits into 1.5 and .2, and "1e5e3"
// into 1e5 and the identifier e3.
void Lexer::lex_number(Token& t) {
  const size_t start = pos_;
  bool point = false, exponent = false;
  while (pos_ < src_.size()) {
    const char b = src_[pos_];
    if (is_digit(static_cast<unsigned char>(b))) {
      advance();
    } else if (b == '.' && !point && !exponent) {
      point = true;
      advance();
    } else if ((b == 'e' || b == 'E') && !exponent) {
      exponent = true;
      advance();
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) advance();
    } else {
      break;
    }
  }
  const std::string_view lexeme = src_.substr(start, pos_ - start);
  if (point || exponent) {
    double v = 0;
    const auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v,
                                   std::chars_format::general);
    // A lexeme such as "2e" or "3E+" converts only in part, so ptr stops before the end and the
    // lexeme is rejected. An out-of-range result is let through and settled below.
    if (r.ptr != lexeme.data() + lexeme.size() ||
        (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
      fail(t.line, t.col,
           fill("invalid real {}: {}", {kivo_common::debug_str(lexeme), "invalid float literal"}));
    }
    // On a range error the conversion's value is not used: the digit count alone chooses infinity
    // or 0.0.
    if (r.ec == std::errc::result_out_of_range)
      v = overflows(lexeme) ? std::numeric_limits<double>::infinity() : 0.0;
    t.tok = Tok::Real;
    t.real_value = v;
  } else if (fits_i64(lexeme, t.int_value)) {
    t.tok = Tok::Int;
  } else {
    t.tok = Tok::BigInt;
    t.text = lexeme;
  }
}

void Lexer::lex_string(Token& t) {
  advance();  // opening quote
  const size_t start = pos_;
  for (;;) {
    if (pos_ >= src_.size()) fail(t.line, t.col, "unterminated string literal at EOF");
    const char b = src_[pos_];
    if (b == '\n') fail(t.line, t.col, "unterminated string literal");
    if (b == '"') break;
    advance();
  }
  t.text = src_.substr(start, pos_ - start);
  advance();  // closing quote
  t.tok = Tok::Str;
}

// The position is taken after blanks and comments are skipped, so it points at the token's first
// byte; at the end of the text each call returns Eof again.
Token Lexer::next() {
  skip_blank();
  Token t;
  t.line = line_;
  t.col = col_;
  if (pos_ >= src_.size()) {
    t.tok = Tok::Eof;
    return t;
  }
  const auto b = static_cast<unsigned char>(src_[pos_]);
  // 0 stands for "no next byte"; it matches no digit or second operator byte, so the checks below
  // need no separate bounds test.
  const auto after = pos_ + 1 < src_.size() ? static_cast<unsigned char>(src_[pos_ + 1]) : 0;
  if (is_letter(b)) {
    const size_t start = pos_;
    // Word bytes are never newlines, so the column is bumped directly instead of through
    // advance().
    while (pos_ < src_.size() && (is_letter(static_cast<unsigned char>(src_[pos_])) ||
                                  is_digit(static_cast<unsigned char>(src_[pos_]))))
      ++pos_, ++col_;
    t.text = src_.substr(start, pos_ - start);
    t.tok = keyword_or_ident(t.text);
    // Keyword tokens carry no text; only identifiers keep their spelling.
    if (t.tok != Tok::Ident) t.text = {};
  } else if (is_digit(b) || (b == '.' && is_digit(after))) {
    lex_number(t);
  } else if (b == '"') {
    lex_string(t);
  } else {
    Tok single = Tok::Eof;
    switch (b) {
      case '(': single = Tok::LParen; break;
      case ')': single = Tok::RParen; break;
      case '[': single = Tok::LBracket; break;
      case ']': single = Tok::RBracket; break;
      case '{': single = Tok::LBrace; break;
      case '}': single = Tok::RBrace; break;
      case ',': single = Tok::Comma; break;
      case ';': single = Tok::Semicolon; break;
      case ':': single = Tok::Colon; break;
      case '+': single = Tok::Plus; break;
      case '/': single = Tok::Slash; break;
      case '^': single = Tok::Caret; break;
      case '-': single = after == '>' ? Tok::Arrow : Tok::Minus; break;
      case '*': single = after == '*' ? Tok::DoubleStar : Tok::Star; break;
      case '=': single = after == '=' ? Tok::EqEq : Tok::Eq; break;
      default:
        fail(t.line, t.col, fill("unexpected character {}", {char_debug(b)}));
    }
    // One byte is consumed for every token kind, and a second one for "->", "**" and "==". A
    // separated "- >" therefore lexes as Minus and then fails on '>'.
    advance();
    if (single == Tok::Arrow || single == Tok::DoubleStar || single == Tok::EqEq) advance();
    t.tok = single;
  }
  return t;
}

}  // namespace kivo_qasm
