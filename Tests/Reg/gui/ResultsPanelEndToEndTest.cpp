// SPDX-License-Identifier: Apache-2.0
// Results recorded through the image registration panel into an open results panel, saved, applied from the command
// line and loaded again.
#include "PanelTestSupport.h"

#include "Support/RegistrationPhantom.h"
#include "Support/RequiredParts.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/frame/RegAlgorithmControllerFactory.h"
#include "Reg/gui/ImageRegistrationController.h"
#include "Reg/results/RegistrationResultsAlgorithm.h"
#include "Reg/results/RegistrationResultsController.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixLib/algorithms/FactoryRegistry.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/processing/HostIoAlgorithmFactory.h"

#include "../../App/TarvonixRun.h"

#include <QFileDialog>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QStandardPaths>
#include <QStatusBar>

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace ResultsPanelEndToEndTestFile
{
  namespace
  {
    Eigen::Vector3i const kSize(40, 40, 40);
    Eigen::Vector3d const kSpacing(2.0, 2.0, 2.0);
    // Translation first, then rotation angles in degrees. This is the pose the moving phantom is
    // written with, so the pair starts out misaligned by a known amount.
    Eigen::Matrix4d const kTruth = Pose::eulerToMat(Eigen::Vector3d(3.0, -2.5, 4.0), Eigen::Vector3d(4.0, -3.0, 5.0));

    // Supplies the real parts that the round trip needs: image files on disk, the controller
    // factory the window builds its panels from, and the host's file readers. What SetUp registers
    // is global to the process, so TearDown has to take it out again.
    class ResultsPanelEndToEnd : public PanelTest
    {
    protected:
      static void SetUpTestSuite()
      {
        // A static function of the same name hides the base's, and gtest calls only this one, so
        // the base's suite setup has to be called by hand.
        PanelTest::SetUpTestSuite();
        Testing::isolateQtSettings();
      }

      void SetUp() override
      {
        PanelTest::SetUp();
        ASSERT_TRUE(m_folder.isValid());
        {
          Log::ScopedCapture quiet;
          RegAlgorithmFactory::registerTransformationModels();
        }
        // `this` is the key under which the factory is registered; TearDown removes it by the same
        // key, so nothing stays behind for the next test.
        FactoryRegistry::get().addFactories(this, nullptr, std::make_unique<RegAlgorithmControllerFactory>());
        // The host's file readers, through which closed data are read again.
        HostIoAlgorithmFactory::registerWithHost();
      }

      void TearDown() override
      {
        // The fixture's own registrations go first, while what the base set up still exists.
        HostIoAlgorithmFactory::unregisterFromHost();
        FactoryRegistry::get().removeFactoriesOf(this);
        PanelTest::TearDown();
      }

      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

      /// The phantom seen under `pose`, written to a file and read back (with its source) into the data model.
      SharedImageSet* addPhantomFile(std::string const& name, Eigen::Matrix4d const& pose)
      {
        // The phantom's extent is voxels times spacing, 40 x 2.0 = 80 on each axis, so the sampled
        // grid covers it whatever the pose.
        RegistrationPhantom const phantom(kSize.cast<double>().cwiseProduct(kSpacing));
        SharedImageSet const written(std::shared_ptr<SharedImage>(phantom.sample<float>(kSize, kSpacing, pose, 100.0)));
        EXPECT_EQ(ImageFiles::write(written, path(name)), "");
        ImageFiles::ReadResult read = ImageFiles::read(path(name));
        // EXPECT rather than ASSERT, since gtest's ASSERT macros work only in functions that
        // return void.
        EXPECT_TRUE(read.data) << read.error;
        // The data model takes over the image; callers get a borrowed pointer that ends with the
        // image's removal from the model.
        return static_cast<SharedImageSet*>(window.dataModel()->add(std::move(read.data)));
      }

      /// Registers the pair through the image registration panel.
      void registerThroughPanel(SharedImageSet* fixed, SharedImageSet* moving)
      {
        auto algorithm = std::make_unique<ImageRegistration>(fixed, moving);
        // The algorithm is built directly and not by a factory, so the information a factory would
        // attach is set by hand before the window sees it.
        algorithm->setFactoryInfo({"Reg.ImageRegistration", "Image Registration", DataList{fixed, moving}});
        // Taken before the move, which leaves `algorithm` empty.
        ImageRegistration* registration = algorithm.get();
        window.addAlgorithm(std::move(algorithm));
        auto* panel = dynamic_cast<ImageRegistrationController*>(window.controller(registration));
        ASSERT_NE(panel, nullptr);
        // click() runs the connected slots before it returns, so the status can be read on the
        // next line.
        panel->findChild<QPushButton*>("registerButton")->click();
        ASSERT_EQ(registration->status(), 0);
        // Read while the registration and its optimizer still exist; the removal below ends both.
        // Names are appended in the order of the runs, so suggested[i] belongs to row i of the
        // results list.
        suggested << QString::fromStdString(
            RegistrationResultsAlgorithm::suggestedName(registration->optimizer().get()));
        window.removeAlgorithm(registration);
      }

      QStringList suggested;
      Filesystem::TemporaryDirectory m_folder{"tarvonix-results-end-to-end"};
    };
  } // namespace

  // The results panel is opened before the registrations run, because it has to pick up each
  // result as it is made. Each later stage uses what the earlier one left: the recorded poses, the
  // saved file, then the image files on disk.
  TEST_F(ResultsPanelEndToEnd, RecordsSavesAppliesAndLoadsRegistrations)
  {
    if (std::string const reason = openGl(); !reason.empty())
      return Testing::reportMissingPart(reason);
    SharedImageSet* fixed = addPhantomFile("fixed.nii.gz", Eigen::Matrix4d::Identity());
    SharedImageSet* moving = addPhantomFile("moving.nii.gz", kTruth);

    auto results = std::make_unique<RegistrationResultsAlgorithm>();
    // The second string is the name by which the window's controller is looked up below.
    results->setFactoryInfo({"Reg.RegistrationResults", "Registration Results", {}});
    RegistrationResultsAlgorithm* algorithm = results.get();
    window.addAlgorithm(std::move(results));
    auto* panel = dynamic_cast<RegistrationResultsController*>(window.controller(std::string("Registration Results")));
    ASSERT_NE(panel, nullptr);
    auto* list = panel->findChild<QListWidget*>("listWidget");

    window.selectData({fixed, moving});
    Log::ScopedCapture quiet;
    registerThroughPanel(fixed, moving);
    Eigen::Matrix4d const first = moving->matrix();
    // Moves the image 1.5 along x from the first result, so the second run starts elsewhere and
    // the image no longer holds `first` merely because nothing touched it.
    moving->setMatrix(Pose::translation({1.5, 0.0, 0.0}) * first);
    registerThroughPanel(fixed, moving);
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->text(), suggested[0]);
    EXPECT_EQ(list->item(1)->text(), suggested[1]);

    list->setCurrentRow(0);
    // Selecting a row puts its pose back on the moving image. The comparison is exact: the
    // recorded matrix has to return unchanged, without a rounding step.
    EXPECT_EQ(moving->matrix(), first);
    QString const status = window.statusBar()->currentMessage();
    // With row 0 selected, the distance is reported against the other result, hence suggested[1].
    EXPECT_TRUE(status.startsWith("Pose distance from " + suggested[1] + ". " + QString::fromStdString(moving->name())))
        << status.toStdString();

    // Editing the item's text has to reach the algorithm's results, not just the list. The new
    // name is looked for again after the file is loaded.
    list->item(0)->setText("rigid");
    EXPECT_EQ(algorithm->results().name(0), "rigid");

    // Has to be in place before onExport, whose file dialog it answers. The name is given as "r"
    // without an extension, and the export is expected to produce "r.vqr".
    messageBoxes->dialogs = [&](QDialog& dialog)
    {
      dynamic_cast<QFileDialog&>(dialog).selectFile(QString::fromStdString(path("r")));
      return int(QDialog::Accepted);
    };
    panel->onExport();
    ASSERT_TRUE(Filesystem::File(Filesystem::Path(path("r.vqr"))).exists());

    // selected=0 picks the first result, so the output is compared with `first` and not with the
    // pose the second run ended at.
    CommandRun const run =
        tarvonix("run Reg.ApplyRegistration " + quoted(path("fixed.nii.gz")) + " " + quoted(path("moving.nii.gz")) +
                 " --config " + quoted(path("r.vqr")) + " --set selected=0 --output " + quoted(path("applied")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ImageFiles::ReadResult const applied = ImageFiles::read(path("applied/moving.nii.gz"));
    ASSERT_TRUE(applied.data) << applied.error;
    // Unlike the exact comparison in the panel, this pose has passed through the results file and
    // a NIfTI header, which stores its matrix in single precision, so each entry may differ by up
    // to 1e-4.
    EXPECT_LT((applied.data->matrix() - first).cwiseAbs().maxCoeff(), 1e-4) << applied.data->matrix();

    // Cleared and loaded again with the data closed: the data are read from the original files.
    std::unique_ptr<QMenu> menu = panel->buildContextMenu(-1);
    // The action is found by its text. If none matched, the list would keep its 2 rows and the
    // next check would fail.
    for (QAction* action : menu->actions())
      if (action->text() == "Clear results")
        action->trigger();
    ASSERT_EQ(list->count(), 0);
    // `moving` must not be used after this. The fixed image stays open, so loading meets one image
    // that is open and one that is closed.
    window.dataModel()->remove(moving);
    panel->load(path("r.vqr"), true, false);
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->text(), "rigid");
    EXPECT_EQ(list->currentRow(), 1) << "the last result with all its data";
    EXPECT_TRUE(algorithm->results().results[0].hasAllData());
    // The open fixed image plus one moving image read from its file. A count of 3 or more would
    // mean that the fixed image was opened a second time or that each result opened its own copy.
    EXPECT_EQ(window.dataModel()->getAll().size(), 2u);
  }
} // namespace ResultsPanelEndToEndTestFile
