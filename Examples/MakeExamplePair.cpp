// SPDX-License-Identifier: Apache-2.0
// Writes the bundled example pair: a smooth phantom volume (fixed.nii.gz), the same phantom sampled under a known
// rigid pose (moving.nii.gz, whose header hides that pose behind the identity), and the pose itself (truth.txt).
//
//   tarvonix-make-example-pair FOLDER
#include "ExampleFolder.h"
#include "Support/RegistrationPhantom.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace Tarvonix;

int main(int argc, char** argv)
{
  Examples::FolderArgument const argument =
      Examples::parseFolderArgument(argc, argv,
                                    "Writes the example pair into FOLDER (created when missing):\n"
                                    "  fixed.nii.gz, moving.nii.gz and the true pose, truth.txt\n");
  if (argument.exitCode)
    return *argument.exitCode;
  std::filesystem::path const& folder = argument.folder;
  if (!Examples::createOutputFolder(folder))
    return 1;

  Eigen::Vector3i const size(64, 64, 48);
  Eigen::Vector3d const spacingMm(2.5, 2.5, 3.0);
  // Translation in millimetres, then rotations about x, y and z in degrees (see Pose::eulerToMat).
  Eigen::Vector3d const translationMm(4.5, -3.0, 2.5);
  Eigen::Vector3d const anglesDeg(4.0, -3.0, 6.0);
  Eigen::Matrix4d const truth = Pose::eulerToMat(translationMm, anglesDeg);

  Testing::RegistrationPhantom const phantom(size.cast<double>().cwiseProduct(spacingMm));
  SharedImageSet const fixed(
      std::shared_ptr<SharedImage>(phantom.sample<unsigned char>(size, spacingMm, Eigen::Matrix4d::Identity(), 200.0)));
  SharedImageSet const moving(
      std::shared_ptr<SharedImage>(phantom.sample<unsigned char>(size, spacingMm, truth, 200.0)));
  for (auto const& [set, name] : {std::pair{&fixed, "fixed.nii.gz"}, std::pair{&moving, "moving.nii.gz"}})
  {
    if (std::string const error = ImageFiles::write(*set, folder / name); !error.empty())
    {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }

  std::ofstream text(folder / "truth.txt");
  text << "# World-to-image matrix of moving.nii.gz that registers it onto fixed.nii.gz: the pose it was sampled\n"
       << fmt::format("# under, translation ({}, {}, {}) mm and rotations ({}, {}, {}) degrees about x, y, z.\n",
                      translationMm.x(), translationMm.y(), translationMm.z(), anglesDeg.x(), anglesDeg.y(),
                      anglesDeg.z());
  for (int r = 0; r < 4; ++r)
    text << fmt::format("{:.10f} {:.10f} {:.10f} {:.10f}\n", truth(r, 0), truth(r, 1), truth(r, 2), truth(r, 3));
  return text ? 0 : 1;
}
