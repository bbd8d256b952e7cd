// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixCore/Configurable.h"
#include "TarvonixLib/algorithms/ResultValues.h"
#include "TarvonixLib/data/DataList.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Tarvonix
{
  class Data;
  class OwningDataList;
  class Progress;

  /// Base of every algorithm: parameters (as a Configurable), a status, a progress object, and the
  /// data it produced. Algorithms never own their input data.
  ///
  /// Status convention: 0 success, anything else failure; callers test for a non-zero status.
  class TARVONIX_LIB_EXPORT Algorithm : public Configurable
  {
  public:
    /// Status values used across the system.
    enum Status : int
    {
      NotFinished = -1,
      Success = 0,
      Error = 1,
      InvalidInput = 2,
      IncompleteInput = 3,
      CopyFailed = 4,
      OpenClFailed = 6,
    };

    /// What the factory that created an algorithm tells it: its full id ("Reg.ImageRegistration"),
    /// its display name (the last part of its menu path) and the data it was created for.
    struct FactoryInfo
    {
      FactoryInfo() = default;
      FactoryInfo(std::string id, std::string name, DataList data);

      std::string id;
      std::string name;
      DataList data;
    };

    Algorithm();
    ~Algorithm() override;

    virtual void compute() = 0;
    /// Hands over the data the last `compute` produced; the base produces none.
    virtual OwningDataList takeOutput();
    /// A short text of what the last `compute` found, for front ends to show beside the output (a command line
    /// prints it whatever its log level); empty when there is nothing to say, as in the base.
    virtual std::string resultSummary() const { return {}; }
    /// The numbers the last successful `compute` found (a registration's final similarity, a period, one phase per
    /// frame), for front ends to print and save; empty as in the base. Poses are not among them: they are on the data.
    virtual ResultValues resultValues() const { return {}; }
    /// When a limit of its own (an optimiser's evaluation or iteration limit) rather than convergence ended the last
    /// `compute`, that limit in words for a front end's closing line ("stopped at the limit of 3000 evaluations"); the
    /// result is then the best found and the status 0. Empty when nothing of the kind happened, as in the base.
    virtual std::string limitReached() const { return {}; }
    /// Why the algorithm, as configured, cannot run on the data it was created for: a fault of the data that no run
    /// gets past (a sequence too short, frames of different sizes), for front ends to refuse the run before it starts.
    /// Empty when it can run, as in the base. An algorithm that refuses data here fails its `compute` on them too.
    virtual std::string inputRefusal() const { return {}; }
    /// Stores the progress object (not owned) that `compute` reports to.
    virtual void setProgress(Progress* progress);
    virtual int status() const { return m_status; }
    /// Whether the algorithm may outlive the deletion of a data object it was created for.
    virtual bool survivesDataDeletion(Data const* data) const;

    /// A named operation that front ends offer beside `compute` (a menu entry or a button), for example undoing
    /// what the last run did to the data.
    struct Action
    {
      std::string id;
      std::string text; ///< what the user sees
      std::function<int()> operation;
    };
    /// The registered actions in registration order.
    std::vector<Action> const& actions() const { return m_actions; }
    /// Runs the action of that id; its result becomes the status. False (status unchanged) for an unknown id.
    bool runAction(std::string_view id);

    Progress* progress() const { return m_progress; }
    FactoryInfo const& factoryInfo() const { return m_factoryInfo; }
    void setFactoryInfo(FactoryInfo info) { m_factoryInfo = std::move(info); }

  protected:
    void setStatus(int status) { m_status = status; }
    /// Adds an action; a second one with an id already present replaces the first.
    void registerAction(std::string id, std::string text, std::function<int()> operation);

    int m_status = Success;
    Progress* m_progress = nullptr;

  private:
    FactoryInfo m_factoryInfo;
    std::vector<Action> m_actions;
  };
} // namespace Tarvonix
