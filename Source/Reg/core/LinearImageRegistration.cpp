// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/LinearImageRegistration.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/SharedImageSet.h"

namespace Tarvonix
{
  // Registers by pose alone: updateLinearTransform turns each candidate x into a matrix, the
  // moving set takes it, and the similarity is then measured with that pose in place. The start
  // has 3 parameters when the fixed set is 2-D and 6 otherwise, a null fixed set included.
  LinearImageRegistration::LinearImageRegistration(SharedImageSet* fixed, SharedImageSet* moving)
    : ParametricImageRegistration(fixed, moving, fixed && fixed->kind() == Data::Image2D ? 3 : 6)
  {
  }

  LinearImageRegistration::~LinearImageRegistration() = default;

  bool LinearImageRegistration::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    // Volumes first; the list falls back to 2-D images when it holds no volume.
    std::vector<SharedImageSet*> const sets = data.getImages(Data::Image3D);
    // Counting the whole list as well rejects a pair of images accompanied by other data, and the
    // null checks come before either set is used.
    if (sets.size() != 2 || data.size() != 2 || !sets[0] || !sets[1])
      return false;
    if (algorithm)
      *algorithm = new LinearImageRegistration(sets[0], sets[1]);
    return true;
  }

  std::string LinearImageRegistration::inputDescription()
  {
    return "two single images (volumes, or 2-D images when neither is a volume): fixed, then moving";
  }

  void LinearImageRegistration::reset()
  {
    if (image2())
      image2()->setMatrix(constructionMatrix());
  }

  double LinearImageRegistration::evaluate(int n, double const* x, double* /*gradient*/)
  {
    if (image2())
      image2()->setMatrix(updateLinearTransform(n, x));
    return computeSimilarity();
  }

  bool LinearImageRegistration::placeCandidate(int n, double const* x)
  {
    if (image2())
      image2()->setMatrix(updateLinearTransform(n, x));
    return true;
  }
} // namespace Tarvonix
