// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/gui/DefaultAlgorithmController.h"

#include <utility>
#include <vector>

class QPushButton;
class QWidget;

namespace Tarvonix
{
  class FeatureMapsRegistrationAlgorithm;

  /// The panel of `FeatureMapsRegistrationAlgorithm`: the host's parameter panel with buttons that reset the
  /// moving pose, run a global search and step through the optima it returned, applying each to the moving image.
  class TARVONIX_REG_EXPORT FeatureMapsRegistrationController : public DefaultAlgorithmController
  {
    Q_OBJECT

  public:
    /// An optimum of the global search: its parameter vector and value.
    using Result = std::pair<std::vector<double>, double>;

    explicit FeatureMapsRegistrationController(FeatureMapsRegistrationAlgorithm* algorithm);
    ~FeatureMapsRegistrationController() override;

    void init() override;

    /// Selects result k of the last global search (clamped to the list) and applies it.
    void selectResult(int k);

    std::vector<Result> const& results() const { return m_results; }
    int currentIndex() const { return m_index; }

  private:
    void resetPose();
    void globalSearch();
    void redraw() const;

    FeatureMapsRegistrationAlgorithm* m_algorithm;
    QPushButton* m_resetButton = nullptr;
    QPushButton* m_searchButton = nullptr;
    QPushButton* m_previousButton = nullptr;
    QPushButton* m_nextButton = nullptr;
    QWidget* m_stepButtons = nullptr;
    std::vector<Result> m_results;
    int m_index = 0;
  };
} // namespace Tarvonix
