// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCholesky>

#include <climits>

namespace Tarvonix::DeformableIcpUtils
{
  /// Solves the sparse symmetric positive definite systems A · X = B (three right-hand sides) of a sequence of
  /// slowly changing matrices, as the deformation schedule of the ICP engine produces them.
  ///
  /// It runs Eigen's conjugate gradients (reading the lower triangle of A) preconditioned by the sparse Cholesky
  /// factor of an earlier matrix of the sequence: while the matrices stay close, a few iterations suffice and no
  /// factorisation is needed. The factor is refreshed (and the system solved directly) when none exists yet, when
  /// the previous CG solve needed the iteration limit or more, when CG does not converge, or always with a
  /// tolerance of 0.
  class TARVONIX_REG_EXPORT CgWithReusedCholeskyPreconditioning
  {
  public:
    using Matrix = Eigen::SparseMatrix<double>;
    using Factor = Eigen::SimplicialLLT<Matrix, Eigen::Lower, Eigen::AMDOrdering<int>>;

    /// Applies a kept Cholesky factor. Its `compute` does nothing, so that handing CG a new matrix keeps the
    /// factor of the matrix it was made from.
    class Preconditioner
    {
    public:
      using StorageIndex = int;
      enum
      {
        ColsAtCompileTime = Eigen::Dynamic,
        MaxColsAtCompileTime = Eigen::Dynamic
      };

      Preconditioner() = default;
      template <class MatrixType>
      explicit Preconditioner(MatrixType const& /*matrix*/)
      {
      }

      template <class MatrixType>
      Preconditioner& analyzePattern(MatrixType const& /*matrix*/)
      {
        return *this;
      }
      template <class MatrixType>
      Preconditioner& factorize(MatrixType const& /*matrix*/)
      {
        return *this;
      }
      template <class MatrixType>
      Preconditioner& compute(MatrixType const& /*matrix*/)
      {
        return *this;
      }

      template <class Rhs>
      Eigen::VectorXd solve(Rhs const& b) const
      {
        return m_factor.solve(b);
      }

      Eigen::ComputationInfo info() const { return Eigen::Success; }

      Factor& factor() { return m_factor; }

    private:
      Factor m_factor;
    };

    CgWithReusedCholeskyPreconditioning();

    /// Relative residual per column (‖A x − b‖ ≤ tolerance · ‖b‖); 0 switches CG off.
    CgWithReusedCholeskyPreconditioning& setTolerance(double tolerance);
    /// The iteration count from which the next solve refactorises; CG itself may take 3 · n iterations per column.
    CgWithReusedCholeskyPreconditioning& setMaxIterations(int n);

    /// Solves A · X = B; X holds the initial guess on entry (resized to n x 3 when it does not fit) and the solution
    /// on return. Returns the Eigen computation status: 0 success, 1 A not positive definite, 2 no convergence.
    int solve(Matrix const& A, Eigen::MatrixX3d const& B, Eigen::MatrixX3d& X);

    double tolerance() const { return m_tolerance; }
    int maxIterations() const { return m_maxIterations; }
    /// The iterations CG may take for each of the three columns: 3 · `maxIterations()`.
    int iterationsPerColumn() const { return static_cast<int>(m_cg.maxIterations()); }
    /// Iterations of the last column of the last CG solve; 0 after a factorisation, INT_MAX before any solve.
    int lastIterationCount() const { return m_lastIterations; }
    /// Solves answered by CG and by a fresh factorisation since construction.
    int cgSolveCount() const { return m_cgSolves; }
    int factorizationCount() const { return m_factorizations; }

  private:
    bool tryConjugateGradients(Matrix const& A, Eigen::MatrixX3d const& B, Eigen::MatrixX3d& X);

    Eigen::ConjugateGradient<Matrix, Eigen::Lower, Preconditioner> m_cg;
    double m_tolerance = 0.0;
    int m_maxIterations = 4;
    int m_lastIterations = INT_MAX;
    int m_cgSolves = 0;
    int m_factorizations = 0;
  };
} // namespace Tarvonix::DeformableIcpUtils
