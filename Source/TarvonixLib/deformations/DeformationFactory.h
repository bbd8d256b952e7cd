// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Tarvonix
{
  class Deformation;
  class Properties;
  class SharedImageSet;

  /// Makes deformations by their `id()`, so that a stored deformation (its id, its configuration and its supporting
  /// images) can be rebuilt. It knows the library's kinds ("IdentityDeformation", "GlDenseDeformation",
  /// "FreeFormDeformation", "GlTPSDeformation"); plugins add theirs with `registerDeformation`.
  ///
  /// Thread-safe.
  class TARVONIX_LIB_EXPORT DeformationFactory
  {
  public:
    /// Makes a deformation from the supporting images (may be null) and the configuration (may be null).
    using Creator = std::function<std::unique_ptr<Deformation>(SharedImageSet const* supportingImages,
                                                               Properties const* configuration)>;

    /// A factory knowing the library's kinds.
    DeformationFactory();
    ~DeformationFactory();
    DeformationFactory(DeformationFactory const&) = delete;
    DeformationFactory& operator=(DeformationFactory const&) = delete;

    /// The factory of the application, which plugins extend.
    static DeformationFactory& get();

    /// Adds a kind, or replaces the creator of an id already known. An empty id or creator is ignored.
    void registerDeformation(std::string const& id, Creator creator);
    /// Removes a kind; false when it was not known.
    bool unregisterDeformation(std::string const& id);
    /// Known ids in ascending order.
    std::vector<std::string> ids() const;
    bool knows(std::string const& id) const;

    /// A new deformation of that id: made by the kind's creator and configured from `configuration`. A dense
    /// deformation takes its field from frame 0 of the supporting images (sharing it: clone the set first to
    /// keep the stored one unchanged). None, logged, for an unknown id or when the creator cannot make one.
    std::unique_ptr<Deformation> createDeformation(std::string const& id,
                                                   SharedImageSet const* supportingImages = nullptr,
                                                   Properties const* configuration = nullptr) const;

  private:
    mutable std::mutex m_mutex;
    std::map<std::string, Creator> m_creators;
  };
} // namespace Tarvonix
