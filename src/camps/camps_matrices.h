// Two-qubit Clifford matrices of the CAMPS disentangler candidates.
//
// A 4x4 matrix is row-major, row = output and column = input, with basis
// index b = b0 + 2·b1 (b0 the bit of local qubit 0, b1 that of local qubit
// 1). On the bond between MPS sites j and j+1, local qubit 0 is site j and
// local qubit 1 is site j+1: the index order of the MPS two-site update.
//
// A representative word is a list of one-qubit CliffordOps on local qubit 0,
// applied first to last; its matrix is G_k ⋯ G_1 for [G_1, …, G_k].
#pragma once

#include <array>
#include <complex>
#include <span>
#include <vector>

#include "stabilizer/clifford_op.h"

namespace kivo_camps::matrices {

using C64 = std::complex<double>;
using Mat2 = std::array<C64, 4>;
using Mat4 = std::array<C64, 16>;
using Word = std::vector<kivo_stabilizer::CliffordOp>;

// [], [H], [S], [H, S], [S, H], [H, S, H].
std::vector<Word> fast_1q_reps();

// The 24 single-qubit Cliffords up to a global phase: the first 24
// phase-distinct words in H and S, shortest first, H before S.
std::vector<Word> full_1q_reps();

// The 2x2 matrix of a one-qubit kind (the gate of the same name). A kind
// above 7 is the fatal error "single_qubit_2x2: {} is not a single-qubit op".
Mat2 single_qubit_2x2(const kivo_stabilizer::CliffordOp& op);

// G_k ⋯ G_1 of a word.
Mat2 word_2x2(std::span<const kivo_stabilizer::CliffordOp> word);

// The 4x4 matrix of an op on local qubits 0 and 1: a one-qubit kind acts on
// the low index bit when q0 = 0 and on the high bit otherwise.
Mat4 op_4x4_local(const kivo_stabilizer::CliffordOp& op);

// The 4x4 matrix of a two-qubit kind with a = q0 and b = q1 (each 0 or 1).
// A one-qubit kind is the fatal error "two_qubit_4x4: {} is not a supported
// two-qubit op"; a local qubit above 1 in Cnot, Cz or Cy is an index fault.
Mat4 two_qubit_4x4(const kivo_stabilizer::CliffordOp& op);

// a·b.
Mat4 matmul4(const Mat4& a, const Mat4& b);

// The identity.
Mat4 identity4();

}  // namespace kivo_camps::matrices
