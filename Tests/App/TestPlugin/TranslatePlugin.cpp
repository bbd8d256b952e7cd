// SPDX-License-Identifier: Apache-2.0
// A plugin for the command-line host's tests: algorithms that move image sets, or meshes and point sets, by an offset.
#include "TarvonixCore/Log.h"
#include "TarvonixCore/Parameter.h"
#include "TarvonixCore/PluginAutoRegistrationGuard.h"
#include "TarvonixCore/PluginBase.h"
#include "TarvonixCore/Progress.h"
#include "TarvonixLib/algorithms/AlgorithmControllerFactory.h"
#include "TarvonixLib/algorithms/AlgorithmFactory.h"
#include "TarvonixLib/algorithms/TarvonixLibPlugin.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/data/Tensor.h"
#include "TarvonixLib/image/TypedImage.h"

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

namespace
{
  using namespace Tarvonix;

  /// Translates every image set it is given by "offset" (millimetres, world), optionally handing over a small
  /// output image; "failWith" sets a status for the error path and refuses numbers below -1 when configured (a
  /// logged error), "warnWhileRunning" logs a warning while its progress bar is drawn. Its task counts ten steps
  /// but ends after one per set, as an optimiser ends before its iteration limit. "raiseSignal" (a signal number, 0
  /// for none) sends that signal to the process once the work is done, as a user's Ctrl-C late in a run, and then
  /// waits (at most 20 s) for the run's progress to be cancelled, logging whether it was; the status stays 0.
  /// "holdMilliseconds" makes the work last that long, as a real registration does, for runs side by side.
  /// "makeValues" hands over a vector of numbers ("values"), which the command line writes as a text file.
  class TranslateAlgorithm : public Algorithm
  {
  public:
    explicit TranslateAlgorithm(std::vector<SharedImageSet*> sets)
      : m_sets(std::move(sets))
    {
    }

    static bool createCompatible(DataList const& data, Algorithm** out)
    {
      std::vector<SharedImageSet*> const sets = data.getImages();
      if (data.size() == 0 || static_cast<int>(sets.size()) != data.size())
        return false;
      if (out)
        *out = new TranslateAlgorithm(sets);
      return true;
    }

    static std::string inputDescription() { return "one or more image sets"; }

    void configure(Properties const* properties) override
    {
      Algorithm::configure(properties);
      if (p_failWith.value() < NotFinished)
        Log::write(Log::Error, "Test.Translate", "failWith must be -1 or more, got {}", p_failWith.value());
    }

    void compute() override
    {
      if (p_failWith.value() != 0)
      {
        setStatus(p_failWith.value());
        return;
      }
      Progress::Task step(progress(), 10, "Translating");
      for (SharedImageSet* set : m_sets)
      {
        set->setMatrixToWorld(Pose::translation(p_offset.value()) * set->matrixToWorld());
        step.incrementStep();
        step.setDetail(fmt::format("moved {} of {} sets", step.currentStep(), m_sets.size()));
        if (p_warnWhileRunning.value())
          Log::write(Log::Warning, "Test.Translate", "a warning while the bar is drawn");
      }
      if (p_makeOutput.value())
      {
        auto output = std::make_unique<SharedImageSet>(std::make_unique<TypedImage<float>>(2, 2));
        output->setName("marker");
        m_output.add(std::move(output));
      }
      if (p_makeValues.value())
      {
        auto values = std::make_unique<Tensor<1>>(Tensor<1>::Shape{3}, std::vector<double>{1.0, 2.5, -3.0});
        values->setName("values");
        m_output.add(std::move(values));
      }
      if (p_raiseSignal.value() != 0)
        raiseAndAwaitCancellation(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(p_holdMilliseconds.value()));
      setStatus(Success);
    }

    OwningDataList takeOutput() override { return std::move(m_output); }

    void raiseAndAwaitCancellation(Progress::Task const& task) const
    {
      std::raise(p_raiseSignal.value());
      auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!task.wasCanceled() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Log::write(Log::Warning, "Test.Translate", "{}",
                 task.wasCanceled() ? "the signal cancelled the run's progress"
                                    : "the signal did not cancel the run's progress");
    }

    Parameter<Eigen::Vector3d> p_offset = {"offset", Eigen::Vector3d::Zero(), this};
    Parameter<int> p_failWith = {"failWith", 0, this};
    Parameter<bool> p_makeOutput = {"makeOutput", false, this};
    Parameter<bool> p_warnWhileRunning = {"warnWhileRunning", false, this};
    Parameter<int> p_raiseSignal = {"raiseSignal", 0, this};
    Parameter<int> p_holdMilliseconds = {"holdMilliseconds", 0, this};
    Parameter<bool> p_makeValues = {"makeValues", false, this};

  private:
    std::vector<SharedImageSet*> m_sets;
    OwningDataList m_output;
  };

  /// Translates every mesh and point set it is given by "offset" (millimetres, world): the command line writes them
  /// back in their own formats.
  class TranslateGeometryAlgorithm : public Algorithm
  {
  public:
    explicit TranslateGeometryAlgorithm(std::vector<Data*> items)
      : m_items(std::move(items))
    {
    }

    static bool createCompatible(DataList const& data, Algorithm** out)
    {
      std::vector<Data*> items;
      for (Mesh* mesh : data.getSurfaces())
        items.push_back(mesh);
      for (PointCloud* cloud : data.getPointClouds())
        items.push_back(cloud);
      if (items.empty() || static_cast<int>(items.size()) != data.size())
        return false;
      if (out)
        *out = new TranslateGeometryAlgorithm(items);
      return true;
    }

    static std::string inputDescription() { return "one or more meshes or point sets"; }

    void compute() override
    {
      for (Data* item : m_items)
        item->setMatrixToWorld(Pose::translation(p_offset.value()) * item->matrixToWorld());
      setStatus(Success);
    }

    Parameter<Eigen::Vector3d> p_offset = {"offset", Eigen::Vector3d::Zero(), this};

  private:
    std::vector<Data*> m_items;
  };

  class TranslatePlugin : public TarvonixLibPlugin
  {
  public:
    std::string author() const override { return "Tarvonix tests"; }
    std::string description() const override { return "Moves images for the command-line tests"; }
    int init() override
    {
      auto factory = std::make_unique<AlgorithmFactory>("Test");
      factory->registerAlgorithm<TranslateAlgorithm>("Translate", "Test;Translate Image");
      factory->registerAlgorithm<TranslateGeometryAlgorithm>("TranslateGeometry", "Test;Translate Geometry");
      registerFactories(std::move(factory), nullptr, nullptr);
      return 0;
    }
  };

  char const* pluginId()
  {
    return "Tarvonix.TranslateTest";
  }
  PluginAutoRegistrationGuard const guard(&pluginId);
} // namespace

TARVONIX_PLUGIN_EXPORT Tarvonix::PluginBase* tarvonixCreatePlugin()
{
  return new TranslatePlugin;
}
TARVONIX_PLUGIN_EXPORT char const* tarvonixPluginId()
{
  return pluginId();
}
TARVONIX_PLUGIN_EXPORT char const* const tarvonixPluginDescriptor = TARVONIX_PLUGIN_DESCRIPTOR;
