// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/SharedImage.h"
#include "../TestDeformation.h"
#include "TarvonixLib/data/IntensityMask.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/image/DeviceImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Tarvonix;

namespace SharedImageTestFile
{
  namespace
  {
    /// Device copy in plain memory that counts the transfers.
    class FakeDeviceImage : public DeviceImage
    {
    public:
      // The buffer is zero-filled and sized by the descriptor, so a transfer copies one whole
      // block and needs a CPU image of the same byte size.
      explicit FakeDeviceImage(ImageDescriptor const& d)
        : DeviceImage(d)
        , bytes(d.byteSize(), 0)
      {
      }
      // The count goes up with each call, so a test can tell a real transfer from an answer out of
      // a current CPU copy.
      bool download(MemImage& target) const override
      {
        ++downloads;
        // The length is that of the device buffer; the target must hold at least as many bytes.
        std::memcpy(target.data(), bytes.data(), bytes.size());
        return true;
      }
      bool upload(MemImage const& source) override
      {
        ++uploads;
        std::memcpy(bytes.data(), source.data(), bytes.size());
        return true;
      }
      // Gives access to the device pixels behind the back of SharedImage, which learns of a write
      // only through setDirtyGl(). Valid for descriptors with pixel type Float.
      float* floats() { return reinterpret_cast<float*>(bytes.data()); }

      std::vector<unsigned char> bytes;
      // Mutable because download() is const.
      mutable int downloads = 0;
      int uploads = 0;
    };

    // Fills the image with its own linear index x + w * (y + h * z), so a value tells where it was
    // read. In a 4 x 3 x 2 image, voxel (1, 1, 1) holds 1 + 4 * (1 + 3 * 1) = 17.
    std::unique_ptr<TypedImage<float>> ramp(int w, int h, int s)
    {
      auto image = TypedImage<float>::create(w, h, s);
      for (int i = 0; i < w * h * s; ++i)
        image->pointer()[i] = static_cast<float>(i);
      return image;
    }
  } // namespace

  // Gives the original a value for each property first, compares the clone, then changes the clone
  // and looks at the original again. Comparing pointers alone would not show that the pixels and
  // the deformation are independent.
  TEST(SharedImage, CloneIsDeepButSharesTheMask)
  {
    SharedImage original(ramp(4, 3, 2));
    original.setMatrix(Pose::eulerToMat({1, 2, 3}, {10, 20, 30}));
    original.setModality(Data::CT);
    original.setMask(std::make_shared<IntensityMask>(PixelType::Float, 0.0));
    original.setDeformation(std::make_shared<TestDeformation>(Eigen::Vector3d(1, 0, 0)));

    std::unique_ptr<SharedImage> copy = original.clone();
    ASSERT_NE(copy->mem(), nullptr);
    EXPECT_NE(copy->mem(), original.mem());
    EXPECT_EQ(copy->descriptor(), original.descriptor());
    EXPECT_EQ(copy->matrix(), original.matrix());
    EXPECT_EQ(copy->modality(), Data::CT);
    // The mask is the exception to the deep copy: both images point to the same object.
    EXPECT_EQ(copy->mask(), original.mask());
    ASSERT_NE(copy->deformation(), nullptr);
    EXPECT_NE(copy->deformation(), original.deformation());

    // From here on only the copy is written; the original must keep its pixel 17, its shift (1, 0,
    // 0) and its pose.
    copy->mem()->setValueDouble(-7.0, 1, 1, 1);
    static_cast<TestDeformation*>(copy->deformation())->translation = Eigen::Vector3d(5, 5, 5);
    copy->setMatrix(Eigen::Matrix4d::Identity());
    EXPECT_EQ(original.mem()->valueDouble(1, 1, 1), 17.0);
    EXPECT_EQ(original.deformation()->displacement(Eigen::Vector3d::Zero()), Eigen::Vector3d(1, 0, 0));
    EXPECT_NE(original.matrix(), Eigen::Matrix4d::Identity());
  }

  // Pixel type and size come from the new pixels, while pose and mask belong to the SharedImage
  // and survive the exchange.
  TEST(SharedImage, AssignReplacesThePixelsOnly)
  {
    SharedImage image(ramp(2, 2, 1));
    Eigen::Matrix4d const pose = Pose::translation({5, 0, 0});
    image.setMatrix(pose);
    auto mask = std::make_shared<IntensityMask>(PixelType::Float, 0.0);
    image.setMask(mask);

    image.assign(TypedImage<unsigned short>::create(3, 1, 1));
    EXPECT_EQ(image.descriptor().pixelType, PixelType::UnsignedShort);
    EXPECT_EQ(image.descriptor().width, 3);
    EXPECT_EQ(image.matrix(), pose);
    // Compares the shared pointers, so the mask must be the same object and not an equal one.
    EXPECT_EQ(image.sharedMask(), mask);

    // The overload for a SharedImage copies the pixels, unlike the one above that takes over the
    // image it is given.
    SharedImage other(ramp(5, 1, 1));
    image.assign(other);
    // Written after assign(): if the pixels were shared, image would now read 100 instead of the
    // ramp's first value, 0.
    other.mem()->setValueDouble(100.0, 0, 0, 0);
    EXPECT_EQ(image.mem()->valueDouble(0, 0, 0), 0.0) << "assign copies, it does not share";
    EXPECT_EQ(image.descriptor().width, 5);
  }

  TEST(SharedImage, PoseHelpersFollowTheMatrixAndTheDescriptor)
  {
    // Size and spacing differ along each axis, so swapped axes or a forgotten spacing would show
    // up in the results.
    ImageDescriptor d(PixelType::Short, 20, 10, 5);
    d.setSpacing({0.5, 1.0, 2.0}, true);
    SharedImage image(d);
    Eigen::Matrix4d const pose = Pose::eulerToMat({3.0, -4.0, 8.0}, {15.0, 0.0, -30.0});
    // matrix() maps world to image, the inverse of the matrix to world. Setting the inverse of
    // pose must therefore give pose back, up to rounding.
    image.setMatrixToWorld(pose.inverse());
    EXPECT_TRUE(image.matrix().isApprox(pose));

    // The reference is built from descriptor and pose alone, without the SharedImage.
    ImageDescriptorWorld const expected{d, pose};
    // The fractional y makes sure that positions are not rounded to whole pixels.
    Eigen::Vector3d const pixel(3.0, 7.5, 2.0);
    EXPECT_TRUE(image.pixelToWorld(pixel).isApprox(expected.pixelToWorld(pixel)));
    EXPECT_LT((image.worldToPixel(image.pixelToWorld(pixel)) - pixel).norm(), 1e-12);
    EXPECT_TRUE((image.worldToPixelMatrix() * image.pixelToWorldMatrix()).isIdentity(1e-12));
    EXPECT_TRUE((image.worldToTextureMatrix() * image.textureToWorldMatrix()).isIdentity(1e-12));
    EXPECT_TRUE(image.pixelToImageMatrix().isApprox(d.pixelToImageMatrix()));
  }

  // The signal hands over the matrix from before the change; the new one can be read from the
  // sender.
  TEST(SharedImage, MatrixSignalCarriesTheOldMatrixAndStaysQuietWithoutChange)
  {
    SharedImage image(ramp(2, 2, 1));
    std::vector<Eigen::Matrix4d> olds;
    image.signalMatrixChanged.connect(
        [&](SharedImage const* sender, Eigen::Matrix4d const& old)
        {
          EXPECT_EQ(sender, &image);
          olds.push_back(old);
        });
    Eigen::Matrix4d const moved = Pose::translation({1, 2, 3});
    image.setMatrix(moved);
    // Setting an equal matrix must not signal, so three calls leave two entries: identity before
    // the first move, moved before the return.
    image.setMatrix(moved);
    image.setMatrix(Eigen::Matrix4d::Identity());
    ASSERT_EQ(olds.size(), 2u);
    EXPECT_EQ(olds[0], Eigen::Matrix4d::Identity());
    EXPECT_EQ(olds[1], moved);
  }

  // Attaching counts once, attaching the same object again does not, and removing it counts again,
  // which makes two.
  TEST(SharedImage, DeformationSignalFiresWhenAnotherDeformationIsAttachedOrRemoved)
  {
    SharedImage image(ramp(2, 2, 1));
    int count = 0;
    image.signalDeformationChanged.connect([&](SharedImage const*) { ++count; });
    auto deformation = std::make_shared<TestDeformation>();
    image.setDeformation(deformation);
    image.setDeformation(deformation);
    image.setDeformation(nullptr);
    EXPECT_EQ(count, 2);
  }

  // Follows which of the two copies is current through reads and writes on either side, using the
  // transfer counts of the fake. Each step builds on the state left by the one before.
  TEST(SharedImage, CpuCopyIsDownloadedOnlyWhenTheDeviceCopyIsNewer)
  {
    ImageDescriptor d(PixelType::Float, 3, 2, 1);
    auto device = std::make_shared<FakeDeviceImage>(d);
    // Element 4 of a 3 x 2 image is pixel (1, 1), as 1 + 3 * 1 = 4.
    device->floats()[4] = 2.5f;
    SharedImage image(std::static_pointer_cast<Image>(device));
    EXPECT_FALSE(image.hasMem());
    EXPECT_TRUE(image.hasGl());
    EXPECT_EQ(image.img(), device.get());

    // The first mem() makes the CPU copy by a download; the calls that follow find it current.
    ASSERT_NE(image.mem(), nullptr);
    EXPECT_EQ(image.mem()->valueDouble(1, 1, 0), 2.5);
    EXPECT_NE(image.sharedMem(), nullptr);
    EXPECT_EQ(device->downloads, 1) << "a current CPU copy is not downloaded again";
    // With both copies current, img() answers with the CPU one.
    EXPECT_EQ(image.img(), image.mem());

    device->floats()[0] = 9.0f;
    // Announces the write to the device, which makes the CPU copy stale; the next mem() has to
    // download again.
    image.setDirtyGl();
    EXPECT_EQ(image.img(), device.get()) << "the device copy is the current one";
    MemImage const* cpu = image.mem();
    EXPECT_EQ(cpu->valueDouble(0, 0, 0), 9.0);
    EXPECT_EQ(device->downloads, 2);

    image.mem()->setValueDouble(4.0, 2, 1, 0);
    // Needed after writing through mem(), which hands out a plain pointer; only this call marks
    // the device copy as stale.
    image.setDirtyMem();
    EXPECT_FALSE(image.isGlCurrent());
    image.syncGl();
    // The second call finds the device copy current and must not upload again.
    image.syncGl();
    EXPECT_EQ(device->uploads, 1);
    // Pixel (2, 1) is element 2 + 3 * 1 = 5.
    EXPECT_EQ(device->floats()[5], 4.0f);
    EXPECT_EQ(image.mem(), cpu) << "the CPU copy is refreshed in place";
  }

  TEST(SharedImage, ImageWithoutPixelsIsReportedAndAnswersNull)
  {
    // Opened before the image is made, so that messages from its constructor are counted too.
    Log::ScopedCapture capture;
    // Braces are needed: with parentheses this would declare a function.
    SharedImage image{std::shared_ptr<Image>()};
    EXPECT_EQ(image.mem(), nullptr);
    EXPECT_EQ(image.img(), nullptr);
    EXPECT_FALSE(image.descriptor().isValid());
    image.assign(std::shared_ptr<Image>());
    EXPECT_NE(image.clone(), nullptr);
    // The count covers the whole sequence from construction to clone().
    EXPECT_EQ(capture.sink().records().size(), 2u);
  }
} // namespace SharedImageTestFile
