// SPDX-License-Identifier: Apache-2.0
#include "Reg/results/RegistrationResultsIoAlgorithm.h"

#include "Reg/results/RegistrationResultsAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/gui/MainWindowBase.h"

#include <QApplication>

namespace Tarvonix
{
  namespace
  {
    // Loads a results file into a fresh results algorithm and hands it to the application's main
    // window. The window is looked up first, so the file is not read when there is nowhere to put
    // the result. The algorithm stays owned by compute until the load has succeeded, then passes
    // to the window.
    constexpr std::string_view kResultsIoCategory = "RegistrationResultsIoAlgorithm";

    MainWindowBase* findMainWindow()
    {
      // The cast also yields null for a null instance, so a process with no application, or one
      // without widgets, leaves before the widget list is asked for.
      if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return nullptr;
      for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = dynamic_cast<MainWindowBase*>(widget))
          return window;
      return nullptr;
    }
  } // namespace

  RegistrationResultsIoAlgorithm::RegistrationResultsIoAlgorithm() = default;
  RegistrationResultsIoAlgorithm::~RegistrationResultsIoAlgorithm() = default;

  bool RegistrationResultsIoAlgorithm::createCompatible(DataList const& data, Algorithm** out)
  {
    if (!data.empty())
      return false;
    if (out)
      *out = new RegistrationResultsIoAlgorithm();
    return true;
  }

  void RegistrationResultsIoAlgorithm::compute()
  {
    // Set up front, so the early return without a window already reports a failure.
    setStatus(Error);
    MainWindowBase* window = findMainWindow();
    if (!window)
    {
      Log::write(Log::Error, kResultsIoCategory, "No main window found, cannot create registration results algorithm.");
      return;
    }
    Log::write(Log::Info, kResultsIoCategory, "Reading registration results from file {}", location());
    auto algorithm = std::make_unique<RegistrationResultsAlgorithm>();
    FactoryInfo info = algorithm->factoryInfo();
    info.name = "Registration Results";
    algorithm->setFactoryInfo(std::move(info));
    // Only a negative return counts as failure; a load that returns 0 still goes to the window.
    if (algorithm->results().load(location()) < 0)
    {
      Log::write(Log::Error, kResultsIoCategory, "Failed to load registration results from file {}", location());
      setStatus(InvalidInput);
      return;
    }
    window->addAlgorithm(std::move(algorithm), 0);
    setStatus(Success);
  }
} // namespace Tarvonix
