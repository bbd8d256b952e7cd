// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <string>
#include <vector>

namespace Tarvonix
{
  class Algorithm;
  class AlgorithmController;
  class DataList;

  /// Makes panels (controllers) for algorithms. The host asks its factories in turn; a factory answers
  /// null for algorithms it does not know, so that the next one can answer.
  class TARVONIX_LIB_EXPORT AlgorithmControllerFactory
  {
  public:
    explicit AlgorithmControllerFactory(std::string name);
    virtual ~AlgorithmControllerFactory();
    AlgorithmControllerFactory(AlgorithmControllerFactory const&) = delete;
    AlgorithmControllerFactory& operator=(AlgorithmControllerFactory const&) = delete;

    std::string const& name() const { return m_name; }

    /// A new panel for the algorithm, owned by the caller, or null.
    virtual AlgorithmController* create(Algorithm* algorithm) const = 0;
    /// Names of panels that work on data rather than on an algorithm; none by default.
    virtual std::vector<std::string> compatibleDataControllers(DataList const& data) const;

  private:
    std::string m_name;
  };

  /// Makes annotation objects for data (markers, measurements); no library of this system offers one.
  class TARVONIX_LIB_EXPORT DataAnnotationFactory
  {
  public:
    virtual ~DataAnnotationFactory();
  };
} // namespace Tarvonix
