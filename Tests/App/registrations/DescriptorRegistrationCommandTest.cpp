// SPDX-License-Identifier: Apache-2.0
// The descriptor registrations as users run them through `tarvonix`: MIND descriptors of a volume file, the
// panel's actions of the descriptor registration (through a test plugin), and the transformation model
// "DISA + Demons" of the image registration, with and without the machine-learning plugin.
#include "Support/RegistrationPhantom.h"
#include "Support/RequiredParts.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Filesystem.h"

#include "../TarvonixRun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace DescriptorRegistrationCommandTestFile
{
  namespace
  {
    /// The path after "wrote " on the first line that mentions `stem`; empty when none does.
    std::string writtenFile(std::string const& output, std::string const& stem)
    {
      // Only a line that starts with the prefix counts: rfind with position 0 can match nowhere
      // else, so a "wrote" in the middle of a message is passed over. The stem may match anywhere
      // in such a line, the folder part of the path included, so a caller needs a stem that its
      // folder names do not contain.
      for (std::string const& line : Testing::shownLines(output))
        if (line.rfind("wrote ", 0) == 0 && line.find(stem) != std::string::npos)
          return line.substr(6);
      // An empty result lets the callers' ASSERT_FALSE print the whole run output instead of
      // failing later on a file name that does not exist.
      return {};
    }

    // Pearson correlation from sums gathered in one pass. The element count comes from `a` alone,
    // so `b` must have at least as many elements. Both images must vary, since a constant one
    // gives a variance of zero to divide by.
    double correlation(MemImage const& a, MemImage const& b)
    {
      std::size_t const n = a.descriptor().numberOfElements();
      double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
      for (std::size_t i = 0; i < n; ++i)
      {
        double const x = a.valueDouble(i), y = b.valueDouble(i);
        sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
      }
      // This is n times the covariance, and the two terms under the root carry the same factor, so
      // it cancels. For x = 1, 2, 3 and y = 2, 4, 6: cov = 28 − 6 · 12 / 3 = 4, the terms are 2
      // and 8, and 4 / √16 = 1.
      double const cov = sxy - sx * sy / double(n);
      return cov / std::sqrt((sxx - sx * sx / double(n)) * (syy - sy * sy / double(n)));
    }

    class DescriptorRegistrationCommand : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        // The return leaves only this function. A derived SetUp that calls it goes on afterwards
        // and has to ask IsSkipped() and HasFatalFailure() itself.
        if (!GL::ContextManager::get().isAvailable())
          return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
        ASSERT_TRUE(m_folder.isValid());
      }
      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

      /// Writes the phantom sampled as an image posed at `toWorld` would see it (given the identity pose).
      void writePhantom(std::string const& name, Eigen::Vector3i const& size, double spacingMm,
                        Eigen::Matrix4d const& toWorld = Eigen::Matrix4d::Identity())
      {
        Testing::RegistrationPhantom const phantom =
            Testing::RegistrationPhantom::textured(size.cast<double>() * spacingMm, 0.2);
        // Sampling with the inverse makes `toWorld` the pose that a registration to the unmoved
        // phantom should find, so a test can compare its result with the matrix it passed here,
        // without inverting it.
        SharedImageSet set(std::shared_ptr<SharedImage>(
            phantom.sample<float>(size, Eigen::Vector3d::Constant(spacingMm), toWorld.inverse(), 100.0)));
        // write() answers with an error text that is empty on success. A failed ASSERT ends this
        // helper only, not the test that called it.
        ASSERT_EQ(ImageFiles::write(set, path(name)), "");
      }

    private:
      // googletest builds a new fixture object for each test, so no test finds the inputs or
      // outputs of another in its folder.
      Filesystem::TemporaryDirectory m_folder{"tarvonix-descriptors"};
    };

    /// The bump pair of the "DISA + Demons" runs: the moving phantom shows T(p) = p + 4 mm · exp(−|p − c|² / 2σ²)
    /// along x, σ = 12 mm, c on the x edge of an inner structure.
    class DisaDemonsCommand : public DescriptorRegistrationCommand
    {
    protected:
      static constexpr int kVoxels = 48;
      static constexpr double kVoxelMm = 2.5;

      void SetUp() override
      {
        // The base goes first because it checks for OpenGL and for the folder that path() points
        // into; without either there is nothing to write or run.
        DescriptorRegistrationCommand::SetUp();
        if (IsSkipped() || HasFatalFailure())
          return;
        Eigen::Vector3i const size = Eigen::Vector3i::Constant(kVoxels);
        Eigen::Vector3d const spacing = Eigen::Vector3d::Constant(kVoxelMm);
        m_fixed = std::make_unique<SharedImageSet>(
            std::shared_ptr<SharedImage>(m_phantom.sample<float>(size, spacing, Eigen::Matrix4d::Identity(), 1.0)));
        // At p the moving image shows what the phantom shows at p + bump(p). The field that undoes
        // this is therefore not −bump(p) but the solution that truth() computes.
        m_moving = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(m_phantom.sampleThrough<float>(
            size, spacing, [this](Eigen::Vector3d const& p) -> Eigen::Vector3d { return p + bump(p); }, 1.0)));
        ASSERT_EQ(ImageFiles::write(*m_fixed, path("fixed.nii.gz")), "");
        ASSERT_EQ(ImageFiles::write(*m_moving, path("moving.nii.gz")), "");
      }
      // The shift is 4 mm at the centre, about 2.4 mm at 12 mm from it and 0.5 mm at 24 mm, and it
      // points along x everywhere.
      Eigen::Vector3d bump(Eigen::Vector3d const& p) const
      {
        return 4.0 * std::exp(-(p - m_centre).squaredNorm() / (2.0 * 12.0 * 12.0)) * Eigen::Vector3d::UnitX();
      }
      /// The d with T(p + d) = p.
      Eigen::Vector3d truth(Eigen::Vector3d const& p) const
      {
        // Fixed-point iteration on d = −bump(p + d). The bump changes by at most about 0.2 mm per
        // millimetre, so each pass shrinks the error roughly fivefold and 50 passes are ample. At
        // the centre, d.x runs 0, −4, −3.78, −3.81 and settles near −3.80.
        Eigen::Vector3d d = Eigen::Vector3d::Zero();
        for (int i = 0; i < 50; ++i)
          d = -bump(p + d);
        return d;
      }

      // Members are initialised in the order of declaration, and both the phantom and the centre
      // are computed from this one, so it must stay ahead of them. It is 48 · 2.5 = 120 mm per
      // axis, which puts the centre at (28.8, 9.6, −7.2) mm.
      Eigen::Vector3d const m_fieldOfView = Eigen::Vector3d::Constant(kVoxels * kVoxelMm);
      Testing::RegistrationPhantom const m_phantom = Testing::RegistrationPhantom::textured(m_fieldOfView, 0.2);
      Eigen::Vector3d const m_centre{0.24 * m_fieldOfView.x(), 0.08 * m_fieldOfView.y(), -0.06 * m_fieldOfView.z()};
      std::unique_ptr<SharedImageSet> m_fixed, m_moving;
    };
  } // namespace

  TEST_F(DescriptorRegistrationCommand, MindDescriptorOfAVolumeFile)
  {
    writePhantom("phantom.nii.gz", {64, 64, 64}, 1.5);
    CommandRun const run =
        tarvonix("run Reg.MINDDescriptor " + quoted(path("phantom.nii.gz")) + " --output " + quoted(path("out")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::string const file = writtenFile(run.output, "phantom_MIND");
    ASSERT_FALSE(file.empty()) << run.output;
    ImageFiles::ReadResult const descriptors = ImageFiles::read(file);
    ASSERT_TRUE(descriptors.data) << descriptors.error;
    ImageDescriptor const& d = descriptors.data->get(-1)->descriptor();
    // The descriptor grid is four times coarser but covers the same extent: 64 · 1.5 mm and 16 · 6
    // mm are both 96 mm.
    EXPECT_EQ(d.size(), Eigen::Vector3i(16, 16, 16));
    EXPECT_EQ(d.channels, 12);
    EXPECT_TRUE(d.spacing.isApprox(Eigen::Vector3d::Constant(6.0)));
  }

  TEST_F(DescriptorRegistrationCommand, PanelActionsThroughATestPlugin)
  {
    // Both triples are far larger than the tolerances of 2 mm and 2 degrees below, so a run that
    // leaves the moving image where it was cannot pass.
    Eigen::Matrix4d const truth =
        Pose::eulerToMat(Eigen::Vector3d(12.0, -8.0, 10.0), Eigen::Vector3d(10.0, -5.0, 15.0));
    writePhantom("fixed.nii.gz", {64, 64, 64}, 2.0);
    writePhantom("moving.nii.gz", {64, 64, 64}, 2.0, truth);
    CommandRun const run = tarvonix("run Test.DescriptorRegistration --plugin " +
                                    quoted(TARVONIX_DESCRIPTOR_ACTIONS_PLUGIN) + " " + quoted(path("fixed.nii.gz")) +
                                    " " + quoted(path("moving.nii.gz")) + " --output " + quoted(path("out")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::string const file = writtenFile(run.output, "moving");
    ASSERT_FALSE(file.empty()) << run.output;
    ImageFiles::ReadResult const moved = ImageFiles::read(file);
    ASSERT_TRUE(moved.data) << moved.error;
    double mm = 0.0, degrees = 0.0;
    Pose::distance(moved.data->matrixToWorld(), truth, mm, degrees);
    EXPECT_LT(mm, 2.0) << moved.data->matrix();
    EXPECT_LT(degrees, 2.0) << moved.data->matrix();
  }

  TEST_F(DisaDemonsCommand, RegistersTheBumpThroughTheImageRegistration)
  {
    // The value of Mode contains spaces; the single quotes keep it one argument.
    CommandRun const run =
        tarvonix("run Reg.ImageRegistration " + quoted(path("fixed.nii.gz")) + " " + quoted(path("moving.nii.gz")) +
                 " --set 'Mode=DISA + Demons' --output " + quoted(path("out")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ImageFiles::ReadResult const field = ImageFiles::read(path("out/moving_displacement.nii.gz"));
    ASSERT_TRUE(field.data) << field.error << "\n" << run.output;
    GlDenseDeformation const deformation(field.data->getShared(-1));
    Eigen::Vector3d const found = deformation.displacement(m_centre);
    // The true displacement here is about 3.8 mm long, so a zero field misses the limit of 2.5 mm.
    // Only the centre is tested, where the bump is strongest.
    EXPECT_LT((found - truth(m_centre)).norm(), kVoxelMm)
        << "found " << found.transpose() << ", truth " << truth(m_centre).transpose();

    ImageFiles::ReadResult const deformed = ImageFiles::read(path("out/moving_deformed.nii.gz"));
    ASSERT_TRUE(deformed.data) << deformed.error;
    // The check is relative: resampling through the field must bring the moving image closer to
    // the fixed one than it was before. A field applied in the wrong direction would fail here
    // even if the file itself were right.
    EXPECT_GT(correlation(*deformed.data->mem(-1), *m_fixed->mem(-1)),
              correlation(*m_moving->mem(-1), *m_fixed->mem(-1)));
  }

  TEST_F(DisaDemonsCommand, FailsWithoutTheMachineLearningPluginAndWritesNothing)
  {
    // With the default plugins off and only the registration plugin loaded, the algorithm can
    // still be started, but the features its mode depends on cannot be extracted.
    CommandRun const run =
        tarvonix("run Reg.ImageRegistration --no-default-plugins --plugin " + quoted(TARVONIX_REG_PLUGIN) + " " +
                 quoted(path("fixed.nii.gz")) + " " + quoted(path("moving.nii.gz")) +
                 " --set 'Mode=DISA + Demons' --output " + quoted(path("out")));
    EXPECT_NE(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Error in extracting DISA features"), std::string::npos) << run.output;
    // The run may leave no folder at all or an empty one. The existence test comes first because
    // is_empty throws on a missing path.
    EXPECT_TRUE(!std::filesystem::exists(path("out")) || std::filesystem::is_empty(path("out"))) << run.output;
  }
} // namespace DescriptorRegistrationCommandTestFile
