// OpenQASM 3.0 subroutines: the def declaration and its calls. A call of a
// def looks like a gate call; the parser tells them apart by the map of the
// def names declared so far, whose parameter kinds also decide how each
// call argument is read.
#include "common/fmt.h"
#include "qasm/qasm_parser.h"

namespace kivo_qasm {
namespace {

using kivo_common::fill;

bool declares(const Stmt& s) {
  return s.is<IncludeStmt>() || s.is<QRegStmt>() || s.is<CRegStmt>() || s.is<GateDeclStmt>() ||
         s.is<OpaqueStmt>() || s.is<DefStmt>();
}

}  // namespace

// Reads the signature, registering each parameter in a fresh Scope under its kind, then parses the
// body with that scope active. The def's name and parameter kinds go into known_defs_ only after
// the closing brace.
Stmt Parser::parse_def() {
  const Token def_token = cur();
  DefDecl d;
  d.line = def_token.line;
  d.col = def_token.col;
  bump();
  const std::string_view name = parse_ident("def name");
  d.name = std::string(name);
  expect(Tok::LParen, "'(' after def name");

  Scope scope;
  std::vector<DefParamKind> kinds;
  // An empty list "()" skips the loop, so the def takes no parameters.
  if (!at(Tok::RParen)) {
    for (;;) {
      const Token& type = cur();
      DefParamKind kind;
      if (type.tok == Tok::Qubit) {
        kind = DefParamKind::Qubit;
      } else if (type.tok == Tok::Bit) {
        kind = DefParamKind::Bit;
      } else if (type.tok == Tok::Int_ ||
                 (type.tok == Tok::Ident &&
                  (type.text == "uint" || type.text == "float" || type.text == "angle"))) {
        kind = DefParamKind::Classical;
      } else {
        fail(fill("def 파라미터 타입은 int/float/angle/uint/qubit/bit 만 지원합니다 (got {})",
                  {token_debug(type)}));
      }
      bump();
      std::optional<uint64_t> size;
      if (at(Tok::LBracket)) {
        bump();
        // Only qubit and bit parameters keep a bracketed size and become arrays; for int, uint,
        // float and angle the bracket's contents are skipped.
        if (kind == DefParamKind::Qubit || kind == DefParamKind::Bit) {
          size = parse_size("array size");
          kind = kind == DefParamKind::Qubit ? DefParamKind::QubitArray : DefParamKind::BitArray;
        }
        while (!at(Tok::RBracket) && !at(Tok::Eof)) bump();
        expect(Tok::RBracket, "']'");
      }
      const std::string_view pname = parse_ident("def param name");
      grow_tree(sizeof(DefParam) + kNamedSlotBytes + 1);
      // The slot is the parameter's index across the whole list, not within its kind: in "def
      // f(qubit a, float t)", a gets slot 0 and t gets slot 1.
      const auto slot = static_cast<int32_t>(d.params.size());
      switch (kind) {
        case DefParamKind::Classical: scope.params.assign(pname, slot); break;
        case DefParamKind::Qubit: scope.qubits.assign(pname, slot); break;
        case DefParamKind::QubitArray: scope.qubit_arrays.assign(pname, slot); break;
        case DefParamKind::Bit: scope.bits.assign(pname, slot); break;
        case DefParamKind::BitArray: scope.bit_arrays.assign(pname, slot); break;
      }
      d.params.push_back(DefParam{std::string(pname), kind, size});
      kinds.push_back(kind);
      if (!at(Tok::Comma)) break;
      bump();
    }
  }
  expect(Tok::RParen, "')' after def params");

  bool returns = false;
  if (at(Tok::Arrow)) {
    bump();
    // Only one token is skipped here; a bracketed width after it is skipped next.
    bump();  // the return type, whatever it is
    if (at(Tok::LBracket)) {
      while (!at(Tok::RBracket) && !at(Tok::Eof)) bump();
      expect(Tok::RBracket, "']'");
    }
    returns = true;
  }
  const Token open = expect(Tok::LBrace, "'{' after def signature");
  DepthGuard body(body_depth_);
  check_body_depth(open);

  // Swapping scope_ lets names in the body resolve to this def's parameter slots; the outer scope
  // is put back once the body ends.
  const Scope* outer = scope_;
  scope_ = &scope;
  while (!at(Tok::RBrace) && !at(Tok::Eof)) {
    Stmt s = parse_stmt();
    if (declares(s)) {
      // The error points at the def keyword, not at the offending statement.
      fail_at(def_token,
              "def body 안에는 gate-call / measure / reset / control-flow 만 허용됩니다 (선언 / "
              "include / 중첩 def 불가)");
    }
    d.body.push_back(std::move(s));
  }
  scope_ = outer;
  expect(Tok::RBrace, "'}'");

  grow_tree(kNamedSlotBytes);
  // A def with a return type is still recorded, so its calls parse, even though the def itself
  // comes back as unsupported.
  known_defs_.assign(name, std::move(kinds));
  if (returns) return UnsupportedStmt{"def (return value)", d.line, d.col};
  return DefStmt{std::move(d)};
}

Stmt Parser::parse_def_call() {
  DefCallStmt call;
  call.line = cur().line;
  call.col = cur().col;
  const std::string_view name = parse_ident("def name");
  call.name = std::string(name);
  // Dereferences without a check, so this must only be called for a name already present in
  // known_defs_.
  const std::vector<DefParamKind>& kinds = *known_defs_.find(name);
  expect(Tok::LParen, "'(' after def call");
  if (!at(Tok::RParen)) {
    for (size_t i = 0;; ++i) {
      grow_tree(sizeof(DefArg));
      DefArg arg;
      // Arguments beyond the declared parameters are read as classical expressions.
      const DefParamKind kind = i < kinds.size() ? kinds[i] : DefParamKind::Classical;
      if (kind == DefParamKind::Qubit || kind == DefParamKind::QubitArray) {
        arg.kind = DefArg::Kind::Qubit;
        arg.arg = parse_qarg();
      } else if (kind == DefParamKind::Bit || kind == DefParamKind::BitArray) {
        arg.kind = DefArg::Kind::Bit;
        arg.arg = parse_carg();
      } else {
        arg.kind = DefArg::Kind::Expr;
        arg.expr = parse_expr();
      }
      call.args.push_back(std::move(arg));
      if (!at(Tok::Comma)) break;
      bump();
    }
  }
  expect(Tok::RParen, "')' after def call args");
  expect(Tok::Semicolon, "';'");
  return DefCallStmt{std::move(call)};
}

}  // namespace kivo_qasm
