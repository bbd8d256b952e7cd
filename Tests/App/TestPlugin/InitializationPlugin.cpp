// SPDX-License-Identifier: Apache-2.0
// A plugin for the command-line host's tests: publishes the registration plugin's pose initialisations that the
// plugin itself does not register: "Test.LiverInitialization", "Test.MirrorPlane" (which runs the mirror-plane
// estimate on a guess given as settings and prints the refined plane) and "Test.RegistrationFromPredictionMap".
#include "Reg/features/LiverRegistrationInitialization.h"
#include "Reg/features/MirrorRegistrationAlgorithm.h"
#include "Reg/features/RegistrationFromPredictionMapAlgorithm.h"

#include "TarvonixCore/Parameter.h"
#include "TarvonixCore/PluginAutoRegistrationGuard.h"
#include "TarvonixCore/PluginBase.h"
#include "TarvonixLib/algorithms/AlgorithmControllerFactory.h"
#include "TarvonixLib/algorithms/AlgorithmFactory.h"
#include "TarvonixLib/algorithms/TarvonixLibPlugin.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <fmt/format.h>

namespace
{
  using namespace Tarvonix;

  /// The mirror-plane estimate as a command: the guess comes as settings, the refined plane as the result summary.
  class MirrorPlaneCommand : public Algorithm
  {
  public:
    // Keeps only the pointer, so the image set must outlive the command.
    explicit MirrorPlaneCommand(SharedImageSet* image)
      : m_image(image)
    {
    }
    // Answers two questions: with a null `out` it only tells whether the data fit, otherwise it
    // also creates the command and hands it to the caller. When the data give no single image set
    // it returns false and leaves `out` untouched.
    static bool createCompatible(DataList const& data, Algorithm** out)
    {
      SharedImageSet* set = data.singleImageSet();
      if (set && out)
        *out = new MirrorPlaneCommand(set);
      return set != nullptr;
    }
    void compute() override
    {
      // A new estimate for each call, so a second run starts from the settings again and not from
      // the plane the first one refined.
      m_estimate = std::make_unique<MirrorRegistrationAlgorithm>(m_image->get(-1));
      m_estimate->estimate(p_centre, p_firstAxis, p_secondAxis, p_extent, p_spacing);
      // The estimate's own status becomes the command's, so a failed estimate is reported as a
      // failed run.
      setStatus(m_estimate->status());
    }
    std::string resultSummary() const override
    {
      // There is no estimate before the first compute(), and so no plane to report.
      if (!m_estimate)
        return {};
      // Six fixed decimals keep the text easy to compare in a test: the vector (0, 1, 0) becomes
      // "0.000000 1.000000 0.000000".
      auto const text = [](Eigen::Vector3d const& v)
      { return fmt::format("{:.6f} {:.6f} {:.6f}", v.x(), v.y(), v.z()); };
      // Reads the members of the estimate after the run, one line for each vector.
      return "centre " + text(m_estimate->centre) + "\nfirst axis " + text(m_estimate->firstAxis) + "\nsecond axis " +
             text(m_estimate->secondAxis);
    }

    // The default guess is a plane through the origin spanned by the y and z axes, so its normal
    // lies along x. Each parameter gets `this` to attach it to the command under the name given.
    Parameter<Eigen::Vector3d> p_centre = {"centre", Eigen::Vector3d::Zero(), this};
    Parameter<Eigen::Vector3d> p_firstAxis = {"firstAxis", Eigen::Vector3d::UnitY(), this};
    Parameter<Eigen::Vector3d> p_secondAxis = {"secondAxis", Eigen::Vector3d::UnitZ(), this};
    Parameter<Eigen::Vector3d> p_extent = {"extent", Eigen::Vector3d::Constant(64.0), this};
    Parameter<Eigen::Vector3d> p_spacing = {"spacing", Eigen::Vector3d::Constant(2.0), this};

  private:
    SharedImageSet* m_image;
    // Kept after compute() because resultSummary() reads the refined plane from it.
    std::unique_ptr<MirrorRegistrationAlgorithm> m_estimate;
  };

  class InitializationTestPlugin : public TarvonixLibPlugin
  {
  public:
    std::string author() const override { return "Tarvonix tests"; }
    std::string description() const override { return "Runs the pose initialisations for the command-line tests"; }
    // Fills one factory and then gives it away, so each registration has to come before
    // registerFactories().
    int init() override
    {
      auto factory = std::make_unique<AlgorithmFactory>("Test");
      // The first text follows the factory's "Test" in the name a command line uses, here
      // "Test.LiverInitialization"; the second is the title, with a semicolon between group and
      // entry.
      factory->registerAlgorithm<LiverRegistrationInitialization>("LiverInitialization", "Test;Liver Initialization");
      factory->registerAlgorithm<MirrorPlaneCommand>("MirrorPlane", "Test;Mirror Plane");
      factory->registerAlgorithm<RegistrationFromPredictionMapAlgorithm>("RegistrationFromPredictionMap",
                                                                         "Test;Registration from Prediction Maps");
      // The factory is moved from here and must not be used afterwards. The two null arguments
      // stand for the kinds of factory this plugin does not supply.
      registerFactories(std::move(factory), nullptr, nullptr);
      return 0;
    }
  };

  // The one source of the id, used by both the guard and the exported function, so the two cannot
  // differ.
  char const* pluginId()
  {
    return "Tarvonix.InitializationTest";
  }
  // An object at namespace scope, so its constructor runs while the library is being loaded,
  // before the host can call an exported function. It takes the function's address, not the text.
  PluginAutoRegistrationGuard const guard(&pluginId);
} // namespace

// Each call creates a new plugin object and gives it to the caller as a raw pointer; nothing here
// keeps or deletes it.
TARVONIX_PLUGIN_EXPORT Tarvonix::PluginBase* tarvonixCreatePlugin()
{
  return new InitializationTestPlugin;
}
// Exported beside the factory function, so the id can be asked for without creating a plugin.
TARVONIX_PLUGIN_EXPORT char const* tarvonixPluginId()
{
  return pluginId();
}
TARVONIX_PLUGIN_EXPORT char const* const tarvonixPluginDescriptor = TARVONIX_PLUGIN_DESCRIPTOR;
