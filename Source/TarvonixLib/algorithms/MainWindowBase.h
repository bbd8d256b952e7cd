// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <QMainWindow>

#include <memory>
#include <string>
#include <vector>

namespace Tarvonix
{
  class Algorithm;

  /// The application's main window as algorithms and panels reach it: it keeps the algorithms that were
  /// opened in it, which it owns.
  class TARVONIX_LIB_EXPORT MainWindowBase : public QMainWindow
  {
  public:
    explicit MainWindowBase(QWidget* parent = nullptr);
    ~MainWindowBase() override;

    /// Takes the algorithm over and opens it; `flags` are reserved for how it is shown (0: the default).
    void addAlgorithm(std::unique_ptr<Algorithm> algorithm, int flags = 0);
    /// The open algorithms in the order they were added.
    std::vector<Algorithm*> algorithms() const;
    /// The first open algorithm whose factory name (`Algorithm::factoryInfo().name`) is `name`; null when none.
    Algorithm* algorithm(std::string const& name) const;
    /// Closes an open algorithm; false when it is not open here.
    bool removeAlgorithm(Algorithm const* algorithm);

  private:
    std::vector<std::unique_ptr<Algorithm>> m_algorithms;
  };
} // namespace Tarvonix
