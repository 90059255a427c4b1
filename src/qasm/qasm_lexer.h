// The OpenQASM lexer: turns the whole source text into positioned tokens in
// one pass, before any parsing. Positions are 1-based lines and 1-based
// columns counted in bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qasm/qasm_error.h"

namespace kivo_qasm {

// Token kinds; the order is the kind number.
enum class Tok : uint8_t {
  Openqasm, Include, Qreg, Creg, Gate, Opaque, Barrier, Measure, Reset, If,
  Qubit, Bit, Else, For, While, Box_, Def, Switch, Case_, Default_,
  Int_, Sin, Cos, Tan, Exp, Ln, Sqrt, Pi,
  Ident, Int, BigInt, Real, Str,
  LParen, RParen, LBracket, RBracket, LBrace, RBrace, Comma, Semicolon, Colon,
  Plus, Minus, Star, DoubleStar, Slash, Caret, Arrow, EqEq, Eq, Eof,
};

// One token. `text` (Ident, BigInt, Str) points into the source text, which
// must outlive the token list.
struct Token {
  Tok tok = Tok::Eof;
  uint64_t line = 0;
  uint64_t col = 0;
  union {
    int64_t int_value = 0;  // Int
    double real_value;      // Real
  };
  std::string_view text;   // Ident, BigInt (digits as written), Str (content)
};

// The variant name of a kind: "Semicolon", "Ident", "Box_".
std::string_view tok_name(Tok t);

// Debug form used in parser messages: the kind name, with its payload for
// Ident("q"), Int(3), BigInt("99..."), Real(0.5), Str("qelib1.inc").
std::string token_debug(const Token& t);

// Character-literal form of a byte taken as the character with that code:
// 'a', '\'', '\n', '\u{7f}', 'Ã'.
std::string char_debug(unsigned char b);

// Reads the source text one token at a time, so a reader keeps only the few
// tokens it looks at: memory does not grow with the text.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // Every token in source order, ending with exactly one Eof; or the first
  // lexical error.
  QasmResult<std::vector<Token>> tokenize() &&;

  // The next token; Eof at the end of the text, and again on every later
  // call. Throws the lexical error (a QasmError of kind Lex) when the text
  // from the current position on does not start with a token.
  Token next();

  // Reads the rest of the text without keeping it and throws its first
  // lexical error, if any.
  void check_rest();

 private:
  void advance();
  void skip_blank();
  void lex_number(Token& t);
  void lex_string(Token& t);
  [[noreturn]] void fail(uint64_t line, uint64_t col, std::string msg) const;

  std::string_view src_;
  size_t pos_ = 0;
  uint64_t line_ = 1;
  uint64_t col_ = 1;
};

}  // namespace kivo_qasm
