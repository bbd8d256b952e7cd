// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "../core/DeformableTestSupport.h"

#include "Support/QtApplication.h"
#include "Support/ScriptedMessageBoxes.h"

#include "Reg/frame/Repository_TarvonixReg.h"

#include "TarvonixCore/Resource.h"
#include "TarvonixGL/ContextManager.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gui/DataModel.h"
#include "TarvonixLib/gui/MainWindowBase.h"

#include <memory>
#include <string>

namespace Tarvonix::Testing
{
  /// A main window whose message boxes answer by script, with the plugin's measures registered.
  class PanelTest : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite() { qtApplication(); }

    void SetUp() override
    {
      registerMeasuresQuietly();
      auto boxes = std::make_unique<ScriptedMessageBoxes>();
      messageBoxes = boxes.get();
      window.setMessageBoxes(std::move(boxes));
    }

    void TearDown() override { m_repository.reset(); }

    /// Makes the GL context current and serves the plugin's shaders; the reason when that is impossible.
    std::string openGl()
    {
      auto& contexts = GL::ContextManager::get();
      if (!contexts.isAvailable())
        return contexts.unavailableReason();
      if (!contexts.makeCurrent())
        return "the GL context cannot be made current";
      m_repository = std::make_unique<Repository_TarvonixReg>();
      Resource::addRepository(m_repository.get());
      return {};
    }

    /// A pattern image set owned by the window's data model.
    SharedImageSet* addPattern(Eigen::Vector3i const& size, double spacing, std::string const& name)
    {
      return static_cast<SharedImageSet*>(window.dataModel()->add(patternSet(size, spacing, name)));
    }

    MainWindowBase window;
    ScriptedMessageBoxes* messageBoxes = nullptr;

  private:
    std::unique_ptr<Repository_TarvonixReg> m_repository;
  };
} // namespace Tarvonix::Testing
