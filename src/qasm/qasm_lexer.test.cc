/*
 * Checks the lexer through tokenize(), writing each token as its kind, debug payload and 1-based
 * line:column, or the error's display text. The cases cover positions after comments and newlines,
 * case-sensitive keywords, the int64 boundary against BigInt, real forms and their overflow and
 * underflow, where lexemes split, two-byte operators, strings holding comment markers, where
 * errors are reported, how bytes are written, and million-digit literals.
 */
#include "qasm/qasm_lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo_qasm {
namespace {

// "Kind@line:col" for every token, debug payloads included.
std::string lex(std::string_view src) {
  // On failure only the error's display string is returned, so an error case compares the whole
  // message, including its position.
  auto r = Lexer(src).tokenize();
  if (!r) return r.error().display();
  std::string out;
  for (const Token& t : r.value()) {
    if (!out.empty()) out += ' ';
    out += token_debug(t) + "@" + std::to_string(t.line) + ":" + std::to_string(t.col);
  }
  return out;
}

TEST(Lexer, TokensAndPositions) {
  struct Case {
    std::string src, tokens;
  };
  const std::vector<Case> cases = {
      {"", "Eof@1:1"},
      {"  // only a comment", "Eof@1:20"},
      {"/**/\n/* a\nb */", "Eof@3:5"},
      {"OPENQASM 2.0;", "Openqasm@1:1 Real(2.0)@1:10 Semicolon@1:13 Eof@1:14"},
      {"openqasm Pi pi PI", "Ident(\"openqasm\")@1:1 Ident(\"Pi\")@1:10 Pi@1:13 Ident(\"PI\")@1:16 Eof@1:18"},
      {"x\n\ty", "Ident(\"x\")@1:1 Ident(\"y\")@2:2 Eof@2:3"},
      {"9223372036854775807 9223372036854775808 007",
       "Int(9223372036854775807)@1:1 BigInt(\"9223372036854775808\")@1:21 Int(7)@1:41 Eof@1:44"},
      {".5 5. 2e-3 1e400 1e-400", "Real(0.5)@1:1 Real(5.0)@1:4 Real(0.002)@1:7 Real(inf)@1:12 Real(0.0)@1:18 Eof@1:24"},
      {"2x 1.5.2 1e5e3", "Int(2)@1:1 Ident(\"x\")@1:2 Real(1.5)@1:4 Real(0.2)@1:7 Real(100000.0)@1:10 Ident(\"e3\")@1:13 Eof@1:15"},
      {"a->b x**-2", "Ident(\"a\")@1:1 Arrow@1:2 Ident(\"b\")@1:4 Ident(\"x\")@1:6 DoubleStar@1:7 Minus@1:9 Int(2)@1:10 Eof@1:11"},
      {"== = ^ * / + : , ; ( ) [ ] { }",
       "EqEq@1:1 Eq@1:4 Caret@1:6 Star@1:8 Slash@1:10 Plus@1:12 Colon@1:14 Comma@1:16 "
       "Semicolon@1:18 LParen@1:20 RParen@1:22 LBracket@1:24 RBracket@1:26 LBrace@1:28 RBrace@1:30 Eof@1:31"},
      {"include \"a//b/*\"; // \"x", "Include@1:1 Str(\"a//b/*\")@1:9 Semicolon@1:17 Eof@1:24"},
      {"box def switch case default int else for while qubit bit",
       "Box_@1:1 Def@1:5 Switch@1:9 Case_@1:16 Default_@1:21 Int_@1:29 Else@1:33 For@1:38 "
       "While@1:42 Qubit@1:48 Bit@1:54 Eof@1:57"},
      // Errors, at the opening of the offending comment, literal or byte.
      {"x /* never closed\n\n", "qasm lex error at line 1:3: unterminated block comment (missing `*/`)"},
      {"  \"abc\n\"", "qasm lex error at line 1:3: unterminated string literal"},
      {"\"abc", "qasm lex error at line 1:1: unterminated string literal at EOF"},
      {"x 2e", "qasm lex error at line 1:3: invalid real \"2e\": invalid float literal"},
      {"3E+", "qasm lex error at line 1:1: invalid real \"3E+\": invalid float literal"},
      {"a . b", "qasm lex error at line 1:3: unexpected character '.'"},
      {"a - > b", "qasm lex error at line 1:5: unexpected character '>'"},
      {"q\n\xc3\xa9", "qasm lex error at line 2:1: unexpected character '\xc3\x83'"},
      {"'", "qasm lex error at line 1:1: unexpected character '\\''"},
      {std::string("\x01", 1), "qasm lex error at line 1:1: unexpected character '\\u{1}'"},
      {"\x7f", "qasm lex error at line 1:1: unexpected character '\\u{7f}'"},
  };
  for (const Case& c : cases) EXPECT_EQ(lex(c.src), c.tokens) << c.src;
}

// 0xa0 (no-break space) is written by its code; 0xff becomes the two UTF-8 bytes c3 bf.
TEST(Lexer, CharacterForms) {
  EXPECT_EQ(char_debug('\\'), "'\\\\'");
  EXPECT_EQ(char_debug('\n'), "'\\n'");
  EXPECT_EQ(char_debug(0), "'\\0'");
  EXPECT_EQ(char_debug('"'), "'\"'");
  EXPECT_EQ(char_debug(0xa0), "'\\u{a0}'");
  EXPECT_EQ(char_debug(0xff), "'\xc3\xbf'");
}

// A million sevens followed by ".5" is out of double range and is settled by digit counting to
// infinity. The bare digits fail the int64 check at the 19th digit and stay a BigInt holding the
// full text.
TEST(Lexer, LongNumberLexemesStayLinear) {
  // A million-digit real and integer: converted without quadratic work.
  const std::string digits(1000000, '7');
  auto r = Lexer(digits + ".5 " + digits).tokenize();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()[0].tok, Tok::Real);
  EXPECT_EQ(r.value()[0].real_value, std::numeric_limits<double>::infinity());
  EXPECT_EQ(r.value()[1].tok, Tok::BigInt);
  EXPECT_EQ(r.value()[1].text.size(), digits.size());
}

}  // namespace
}  // namespace kivo_qasm
