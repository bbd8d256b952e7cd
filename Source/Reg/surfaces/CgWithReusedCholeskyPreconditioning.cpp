// SPDX-License-Identifier: Apache-2.0
#include "Reg/surfaces/CgWithReusedCholeskyPreconditioning.h"

namespace Tarvonix::DeformableIcpUtils
{
  // Solves a sequence of similar sparse systems, trying conjugate gradients with an old Cholesky
  // factor first and factorising afresh when that does not pay. m_lastIterations carries the
  // decision from one solve to the next: it starts at INT_MAX, which forces a factorisation before
  // the empty factor could be used.
  CgWithReusedCholeskyPreconditioning::CgWithReusedCholeskyPreconditioning()
  {
    m_tolerance = m_cg.tolerance();
    setMaxIterations(m_maxIterations);
  }

  CgWithReusedCholeskyPreconditioning& CgWithReusedCholeskyPreconditioning::setTolerance(double tolerance)
  {
    m_tolerance = tolerance;
    m_cg.setTolerance(tolerance);
    return *this;
  }

  CgWithReusedCholeskyPreconditioning& CgWithReusedCholeskyPreconditioning::setMaxIterations(int n)
  {
    m_maxIterations = n;
    // With n = 4, CG may take 12 iterations per column; a solve that needs 4 to 12 is still
    // accepted, but the next one refactorises.
    m_cg.setMaxIterations(3 * n);
    return *this;
  }

  bool CgWithReusedCholeskyPreconditioning::tryConjugateGradients(Matrix const& A, Eigen::MatrixX3d const& B,
                                                                  Eigen::MatrixX3d& X)
  {
    m_cg.compute(A); // keeps the preconditioner's factor
    if (X.rows() != A.rows())
      X = Eigen::MatrixX3d::Zero(A.rows(), 3);
    for (int column = 0; column < 3; ++column)
    {
      // Solved into a temporary, so a column that does not converge keeps its guess in X.
      Eigen::VectorXd const solved = m_cg.solveWithGuess(B.col(column), X.col(column));
      if (m_cg.info() != Eigen::Success)
        return false;
      X.col(column) = solved;
    }
    m_lastIterations = static_cast<int>(m_cg.iterations());
    ++m_cgSolves;
    return true;
  }

  int CgWithReusedCholeskyPreconditioning::solve(Matrix const& A, Eigen::MatrixX3d const& B, Eigen::MatrixX3d& X)
  {
    // A failed CG attempt falls through to the factorisation below, which overwrites all three
    // columns.
    if (m_lastIterations < m_maxIterations && m_tolerance != 0.0 && tryConjugateGradients(A, B, X))
      return Eigen::Success;

    Factor& factor = m_cg.preconditioner().factor();
    factor.compute(A);
    ++m_factorizations;
    if (X.rows() != A.rows())
      X = Eigen::MatrixX3d::Zero(A.rows(), 3);
    if (factor.info() != Eigen::Success)
    {
      // Without a usable factor the next solve must factorise again.
      m_lastIterations = INT_MAX;
      return static_cast<int>(factor.info());
    }
    X = factor.solve(B);
    // Zero marks the factor as fresh, so the next solve tries CG, given a positive iteration limit
    // and a nonzero tolerance.
    m_lastIterations = 0;
    return static_cast<int>(factor.info());
  }
} // namespace Tarvonix::DeformableIcpUtils
