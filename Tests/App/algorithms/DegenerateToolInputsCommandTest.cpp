// SPDX-License-Identifier: Apache-2.0
// Every algorithm that `tarvonix list` shows beside image-to-image registration (sequence registration, gating and
// auto-correlation, motion analysis, mesh and point-set registration, initialisation, label overlap, descriptors,
// results, the readers and the machine-learning plugin's algorithms), run through `tarvonix` on its documented
// example and on degenerate inputs of its kind: too few frames or points, constant or all-zero frames, a voxel that is
// not a number, inputs that do not overlap, frames of different sizes, a cut or edited file. None may crash: each
// row either gives its correct result (exit 0, checked where a result can be checked) or ends non-zero with its
// reason, and a failed run writes nothing.
//
// The inputs are small and made once per process, only those a row needs.
#include "../ExamplePair.h"
#include "../TarvonixRun.h"

#include "../../TarvonixLib/MeshTestSupport.h"
#include "Support/BrainSlicePair.h"
#include "Support/MotionSequencePhantom.h"
#include "Support/RequiredParts.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/GeometryFiles.h"
#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/io/TarvonixFile.h"
#include "TarvonixLib/processing/DataHashAlgorithm.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Filesystem.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace DegenerateToolInputsCommandTestFile
{
  namespace
  {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    /// The example phantom's body ellipsoid (Examples/README.md) over its field of view of 160 x 160 x 144 mm.
    Eigen::Vector3d const kBodyRadii(0.36 * 160.0, 0.31 * 160.0, 0.34 * 144.0);

    /// The inputs of the rows, written into one folder per process on first use.
    class Inputs
    {
    public:
      static Inputs& get()
      {
        static Inputs inputs;
        return inputs;
      }

      bool isValid() const { return m_folder.isValid(); }
      std::string path(std::string const& name) const { return (m_folder.directory().stdPath() / name).string(); }

      /// A file of an example maker ("sequence", "breathing", "mesh-pair"), the maker run once.
      std::string example(std::string const& maker, std::string const& file)
      {
        std::string const folder = path(maker);
        if (!std::filesystem::exists(folder))
        {
          std::map<std::string, std::string> const makers = {{"sequence", TARVONIX_MAKE_EXAMPLE_SEQUENCE},
                                                             {"breathing", TARVONIX_MAKE_EXAMPLE_BREATHING},
                                                             {"mesh-pair", TARVONIX_MAKE_EXAMPLE_MESH_PAIR}};
          std::string const command = quoted(makers.at(maker)) + " " + quoted(folder) + " >/dev/null 2>&1";
          EXPECT_EQ(std::system(command.c_str()), 0) << command;
        }
        return folder + "/" + file;
      }

      /// The file `name`, written by `make` unless a row of this process wrote it already.
      std::string once(std::string const& name, std::function<void(std::string const&)> const& make)
      {
        std::string const file = path(name);
        if (!std::filesystem::exists(file))
          make(file);
        return file;
      }

      /// An image file made from the set `make` returns.
      std::string image(std::string const& name, std::function<std::unique_ptr<SharedImageSet>()> const& make)
      {
        return once(name, [&](std::string const& file) { EXPECT_EQ(ImageFiles::write(*make(), file), ""); });
      }

      /// A mesh or point file made from the data `make` returns.
      std::string geometry(std::string const& name, std::function<std::unique_ptr<Data>()> const& make)
      {
        return once(name, [&](std::string const& file) { EXPECT_EQ(GeometryFiles::write(*make(), file), ""); });
      }

      std::string text(std::string const& name, std::string const& content)
      {
        return once(name, [&](std::string const& file) { std::ofstream(file, std::ios::binary) << content; });
      }

      /// The first `fraction` of the bytes of `source`.
      std::string cut(std::string const& name, std::string const& source, double fraction = 0.5)
      {
        return once(name,
                    [&](std::string const& file)
                    {
                      std::ifstream in(source, std::ios::binary);
                      std::string const bytes{std::istreambuf_iterator<char>(in), {}};
                      std::ofstream(file, std::ios::binary)
                          << bytes.substr(0, static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction));
                    });
      }

    private:
      Inputs() = default;
      Filesystem::TemporaryDirectory m_folder{"tarvonix-degenerate-tools"};
    };

    std::unique_ptr<SharedImageSet> readSet(std::string const& file)
    {
      ImageFiles::ReadResult read = ImageFiles::read(file);
      EXPECT_TRUE(read.data) << read.error;
      return std::move(read.data);
    }

    /// Calls `visit(x, y, z)` for every voxel of a one-channel image.
    void forEachVoxel(ImageDescriptor const& descriptor, std::function<void(int, int, int)> const& visit)
    {
      for (int z = 0; z < descriptor.slices; ++z)
        for (int y = 0; y < descriptor.height; ++y)
          for (int x = 0; x < descriptor.width; ++x)
            visit(x, y, z);
    }

    /// A float copy of `image` (pixels, pose and spacing).
    std::shared_ptr<SharedImage> floatCopy(SharedImage const& image)
    {
      ImageDescriptor descriptor = image.descriptor();
      descriptor.pixelType = PixelType::Float;
      descriptor.shift = 0.0;
      descriptor.scale = 1.0;
      std::shared_ptr<MemImage> copy = MemImage::create(descriptor);
      MemImage const& source = *image.mem();
      forEachVoxel(descriptor,
                   [&](int x, int y, int z) {
                     copy->setValueDouble(source.descriptor().storedToOriginal(source.valueDouble(x, y, z)), x, y, z);
                   });
      auto result = std::make_shared<SharedImage>(std::shared_ptr<Image>(copy));
      result->setMatrix(image.matrix());
      return result;
    }

    /// `sequence` with the frames `change` returns (null: the frame left out), timestamps kept unless
    /// `withoutTimestamps`.
    std::unique_ptr<SharedImageSet>
    changedFrames(SharedImageSet& sequence,
                  std::function<std::shared_ptr<SharedImage>(int, std::shared_ptr<SharedImage>)> const& change,
                  bool withoutTimestamps = false)
    {
      auto result = std::make_unique<SharedImageSet>();
      for (int i = 0; i < sequence.size(); ++i)
        if (std::shared_ptr<SharedImage> frame = change(i, sequence.getShared(i)))
        {
          result->add(frame);
          if (!withoutTimestamps)
            result->setTimestamp(sequence.timestamp(i), result->size() - 1);
        }
      result->setModality(sequence.modality());
      return result;
    }

    /// A frame of the same grid whose every voxel holds `value`.
    std::shared_ptr<SharedImage> filled(SharedImage const& frame, double value)
    {
      std::shared_ptr<MemImage> image = MemImage::create(frame.descriptor());
      forEachVoxel(frame.descriptor(), [&](int x, int y, int z) { image->setValueDouble(value, x, y, z); });
      auto result = std::make_shared<SharedImage>(std::shared_ptr<Image>(image));
      result->setMatrix(frame.matrix());
      return result;
    }

    /// The frame's central part, `margin` voxels narrower on each side in x and y.
    std::shared_ptr<SharedImage> cropped(SharedImage const& frame, int margin)
    {
      ImageDescriptor descriptor = frame.descriptor();
      descriptor.width -= 2 * margin;
      descriptor.height -= 2 * margin;
      std::shared_ptr<MemImage> image = MemImage::create(descriptor);
      for (int z = 0; z < descriptor.slices; ++z)
        for (int y = 0; y < descriptor.height; ++y)
          for (int x = 0; x < descriptor.width; ++x)
            image->setValueDouble(frame.mem()->valueDouble(x + margin, y + margin, z), x, y, z);
      auto result = std::make_shared<SharedImage>(std::shared_ptr<Image>(image));
      result->setMatrix(frame.matrix());
      return result;
    }

    /// A float copy of the frame with one voxel not a number.
    std::shared_ptr<SharedImage> withNaN(SharedImage const& frame, Eigen::Vector3i const& voxel)
    {
      std::shared_ptr<SharedImage> copy = floatCopy(frame);
      copy->mem()->setValueDouble(kNaN, voxel.x(), voxel.y(), voxel.z());
      copy->setDirtyMem();
      return copy;
    }

    // Sequences derived from an example: the frames kept or changed.
    using FrameChange = std::function<std::shared_ptr<SharedImage>(int, std::shared_ptr<SharedImage>)>;

    std::string derivedSequence(std::string const& maker, std::string const& example, std::string const& name,
                                FrameChange const& change, bool withoutTimestamps = false)
    {
      Inputs& inputs = Inputs::get();
      std::string const source = inputs.example(maker, example);
      return inputs.image(name, [&] { return changedFrames(*readSet(source), change, withoutTimestamps); });
    }

    FrameChange firstFrames(int count)
    {
      return [count](int i, std::shared_ptr<SharedImage> frame) { return i < count ? frame : nullptr; };
    }

    /// The first `count` frames, frames from `from` on filled with `value`.
    FrameChange filledFrom(int count, int from, double value)
    {
      return [=](int i, std::shared_ptr<SharedImage> frame) -> std::shared_ptr<SharedImage>
      {
        if (i >= count)
          return nullptr;
        return i >= from ? filled(*frame, value) : frame;
      };
    }

    /// The first `count` frames, frame `at` with one NaN voxel.
    FrameChange nanVoxelIn(int count, int at, Eigen::Vector3i const& voxel)
    {
      return [=](int i, std::shared_ptr<SharedImage> frame) -> std::shared_ptr<SharedImage>
      {
        if (i >= count)
          return nullptr;
        return i == at ? withNaN(*frame, voxel) : floatCopy(*frame);
      };
    }

    /// The first `count` frames, frame `at` cropped by `margin` voxels on each side.
    FrameChange croppedFrame(int count, int at, int margin)
    {
      return [=](int i, std::shared_ptr<SharedImage> frame) -> std::shared_ptr<SharedImage>
      {
        if (i >= count)
          return nullptr;
        return i == at ? cropped(*frame, margin) : frame;
      };
    }

    /// The example pair's images, changed.
    std::string examplePairImage(std::string const& name, std::string const& which,
                                 std::function<void(SharedImageSet&)> const& change)
    {
      return Inputs::get().image(name,
                                 [&]
                                 {
                                   std::unique_ptr<SharedImageSet> set = readSet(Testing::g_examples + "/" + which);
                                   std::shared_ptr<SharedImage> copy = floatCopy(*set->get());
                                   auto result = std::make_unique<SharedImageSet>(copy);
                                   result->setMatrix(set->matrix());
                                   change(*result);
                                   result->get()->setDirtyMem();
                                   return result;
                                 });
    }

    std::string fixedExample()
    {
      return Testing::g_examples + "/fixed.nii.gz";
    }

    std::string movingExample()
    {
      return Testing::g_examples + "/moving.nii.gz";
    }

    /// The example's fixed image in both channels of one float image.
    std::string twoChannelExample()
    {
      return Inputs::get().image("fixed-two-channels.tvf",
                                 []
                                 {
                                   std::unique_ptr<SharedImageSet> set = readSet(fixedExample());
                                   ImageDescriptor descriptor = set->get()->descriptor();
                                   descriptor.pixelType = PixelType::Float;
                                   descriptor.channels = 2;
                                   descriptor.shift = 0.0;
                                   descriptor.scale = 1.0;
                                   std::shared_ptr<MemImage> image = MemImage::create(descriptor);
                                   MemImage const& source = *set->mem();
                                   forEachVoxel(descriptor,
                                                [&](int x, int y, int z)
                                                {
                                                  double const v = source.valueDouble(x, y, z);
                                                  image->setValueDouble(v, x, y, z, 0);
                                                  image->setValueDouble(v, x, y, z, 1);
                                                });
                                   return std::make_unique<SharedImageSet>(std::shared_ptr<Image>(image));
                                 });
    }

    std::string fixedWithNaN()
    {
      // Inside the body, near its upper edge, where a surface registration and the descriptors look.
      return examplePairImage("fixed-nan.nii", "fixed.nii.gz",
                              [](SharedImageSet& set) { set.mem()->setValueDouble(kNaN, 32, 32, 40); });
    }

    std::string fixedFilled(double value)
    {
      return examplePairImage(fmt::format("fixed-{}.nii", value), "fixed.nii.gz",
                              [value](SharedImageSet& set)
                              {
                                MemImage& image = *set.mem();
                                forEachVoxel(image.descriptor(),
                                             [&](int x, int y, int z) { image.setValueDouble(value, x, y, z); });
                              });
    }

    /// The example's fixed image (as float) with every value multiplied by `factor`, as "fixed-times-NAME.nii".
    std::string fixedTimes(double factor, std::string const& name)
    {
      return examplePairImage("fixed-times-" + name + ".nii", "fixed.nii.gz",
                              [factor](SharedImageSet& set)
                              {
                                MemImage& image = *set.mem();
                                forEachVoxel(image.descriptor(), [&](int x, int y, int z)
                                             { image.setValueDouble(image.valueDouble(x, y, z) * factor, x, y, z); });
                              });
    }

    /// The example's fixed image (as float, values 0 … 200) with the one voxel (32, 32, 40) set to `value`, as
    /// "fixed-voxel-NAME.nii".
    std::string fixedWithOneVoxel(double value, std::string const& name)
    {
      return examplePairImage("fixed-voxel-" + name + ".nii", "fixed.nii.gz",
                              [value](SharedImageSet& set) { set.mem()->setValueDouble(value, 32, 32, 40); });
    }

    /// The brain-only T1 template on every second voxel (90 x 108 x 90 voxels of 2 mm, float), as "brain-NAME.nii",
    /// with the 10 x 10 x 10 voxels from `block` on set to `value` when it is not 0 (0.46 % of the brain's voxels).
    std::string halfBrain(std::string const& name, Eigen::Vector3i const& block = Eigen::Vector3i::Zero(),
                          double value = 0.0)
    {
      return Inputs::get().image(
          "brain-" + name + ".nii",
          [&]
          {
            std::unique_ptr<SharedImageSet> const whole = readSet(Testing::BrainFiles().extracted.string());
            MemImage const& source = *whole->mem();
            ImageDescriptor const& from = source.descriptor();
            ImageDescriptor half(PixelType::Float, from.width / 2, from.height / 2, from.slices / 2, 1);
            std::shared_ptr<MemImage> image = MemImage::create(half);
            image->setSpacing(from.spacing * 2.0, true);
            forEachVoxel(half,
                         [&](int x, int y, int z)
                         {
                           bool const inBlock =
                               value != 0.0 && (Eigen::Vector3i(x, y, z) - block).minCoeff() >= 0 &&
                               (Eigen::Vector3i(x, y, z) - block).maxCoeff() < 10;
                           image->setValueDouble(
                               inBlock ? value : from.storedToOriginal(source.valueDouble(2 * x, 2 * y, 2 * z)), x, y,
                               z);
                         });
            return std::make_unique<SharedImageSet>(std::shared_ptr<Image>(image));
          });
    }

    /// One set of two volumes: the first image of each file, as float.
    std::string twoVolumes(std::string const& name, std::string const& first, std::string const& second)
    {
      return Inputs::get().image(name,
                                 [&]
                                 {
                                   auto set = std::make_unique<SharedImageSet>();
                                   for (std::string const& file : {first, second})
                                     set->add(floatCopy(*readSet(file)->get()));
                                   return set;
                                 });
    }

    /// The outer surface of the example phantom: its body ellipsoid, shifted by a few millimetres, or `awayMm` along x.
    std::string phantomSurface(std::string const& name, double awayMm = 0.0)
    {
      return Inputs::get().geometry(name,
                                    [awayMm]
                                    {
                                      std::unique_ptr<Mesh> const unit = Testing::makeSphere(1.0, 12, 18);
                                      std::vector<Eigen::Vector3d> vertices;
                                      for (Eigen::Vector3d const& v : unit->vertices())
                                        vertices.push_back(v.cwiseProduct(kBodyRadii) +
                                                           Eigen::Vector3d(2.5 + awayMm, -2.0, 2.0));
                                      return std::make_unique<Mesh>(vertices, unit->faces());
                                    });
    }

    /// A small closed mesh (a sphere of `radius` mm about `centre`).
    std::string smallSphere(std::string const& name, double radius, Eigen::Vector3d const& centre)
    {
      return Inputs::get().geometry(name,
                                    [=]
                                    {
                                      std::unique_ptr<Mesh> const unit = Testing::makeSphere(radius, 8, 12);
                                      std::vector<Eigen::Vector3d> vertices;
                                      for (Eigen::Vector3d const& v : unit->vertices())
                                        vertices.push_back(v + centre);
                                      return std::make_unique<Mesh>(vertices, unit->faces());
                                    });
    }

    /// The sphere's faces over vertices that all lie at one point.
    std::string collapsedMesh()
    {
      return Inputs::get().geometry("collapsed.ply",
                                    []
                                    {
                                      std::unique_ptr<Mesh> const unit = Testing::makeSphere(1.0, 8, 12);
                                      std::vector<Eigen::Vector3d> const vertices(unit->vertices().size(),
                                                                                  Eigen::Vector3d(3.0, 4.0, 5.0));
                                      return std::make_unique<Mesh>(vertices, unit->faces());
                                    });
    }

    /// Five vertices on one line, joined by faces of zero area.
    std::string meshOnALine()
    {
      return Inputs::get().geometry("on-a-line.ply",
                                    []
                                    {
                                      std::vector<Eigen::Vector3d> vertices;
                                      for (double t : {0.0, 1.0, 2.0, 3.0, 5.0})
                                        vertices.emplace_back(t, 2.0 * t, -t);
                                      std::vector<Eigen::Vector3i> const faces = {{0, 1, 2}, {1, 2, 3}, {2, 3, 4}};
                                      return std::make_unique<Mesh>(vertices, faces);
                                    });
    }

    /// The ball of `smallSphere` (10 mm) without one of its faces: a hole rimmed by three edges.
    std::string ballWithAHole()
    {
      return Inputs::get().geometry("ball-holed.ply",
                                    []
                                    {
                                      std::unique_ptr<Mesh> const ball = Testing::makeSphere(10.0, 8, 12);
                                      std::vector<Eigen::Vector3i> faces = ball->faces();
                                      faces.erase(faces.begin() + static_cast<std::ptrdiff_t>(faces.size() / 2));
                                      return std::make_unique<Mesh>(ball->vertices(), faces);
                                    });
    }

    /// A 2-D image (one slice of 32 x 24 pixels, values rising along x).
    std::string planarImage()
    {
      return Inputs::get().image("slice.nii",
                                 []
                                 {
                                   auto image = TypedImage<float>::create(32, 24, 1, 1);
                                   forEachVoxel(image->descriptor(), [&](int x, int y, int z)
                                                { image->setValueDouble(x + 0.5 * y, x, y, z); });
                                   return std::make_unique<SharedImageSet>(std::move(image));
                                 });
    }

    /// A volume one voxel thick along `axis` (0: x, 1: y, as a coronal slice cut from a volume, 2: z), as
    /// "thin-AXIS.nii".
    std::string thinVolume(int axis)
    {
      return Inputs::get().image(fmt::format("thin-{}.nii", axis),
                                 [axis]
                                 {
                                   Eigen::Vector3i size(24, 20, 16);
                                   size[axis] = 1;
                                   auto image = TypedImage<float>::create(size.x(), size.y(), size.z(), 1);
                                   forEachVoxel(image->descriptor(), [&](int x, int y, int z)
                                                { image->setValueDouble(x + 0.5 * y + 0.25 * z * z, x, y, z); });
                                   return std::make_unique<SharedImageSet>(std::move(image));
                                 });
    }

    /// The ball of `smallSphere` with two faces of zero area added along the edge of its first two vertices (a vertex
    /// repeated in each): the surface stays closed.
    std::string ballWithZeroAreaFaces()
    {
      return Inputs::get().geometry("ball-zero-area.ply",
                                    []
                                    {
                                      std::unique_ptr<Mesh> const ball = Testing::makeSphere(10.0, 8, 12);
                                      std::vector<Eigen::Vector3d> vertices;
                                      for (Eigen::Vector3d const& v : ball->vertices())
                                        vertices.push_back(v + Eigen::Vector3d(3, -2, 2));
                                      std::vector<Eigen::Vector3i> faces = ball->faces();
                                      faces.emplace_back(0, 0, 1);
                                      faces.emplace_back(0, 1, 1);
                                      return std::make_unique<Mesh>(vertices, faces);
                                    });
    }

    /// The example mesh pair's `which` ("mesh_fixed.ply", "mesh_moving.ply") with vertex 7 at `position`.
    std::string exampleMeshWithVertex7At(std::string const& name, std::string const& which,
                                         Eigen::Vector3d const& position)
    {
      std::string const source = Inputs::get().example("mesh-pair", which);
      return Inputs::get().geometry(name,
                                    [&]
                                    {
                                      GeometryFiles::ReadResult read = GeometryFiles::read(source);
                                      auto* mesh = dynamic_cast<Mesh*>(read.data.get());
                                      EXPECT_TRUE(mesh) << read.error;
                                      if (mesh)
                                        mesh->setVertex(7, position);
                                      return std::move(read.data);
                                    });
    }

    /// A cube of 8 vertices and 12 triangles whose header declares 10 vertices.
    std::string plyClaimingTenVertices()
    {
      std::string content = "ply\nformat ascii 1.0\nelement vertex 10\nproperty float x\nproperty float y\n"
                            "property float z\nelement face 12\nproperty list uchar int vertex_indices\nend_header\n";
      for (int v = 0; v < 8; ++v)
        content += fmt::format("{} {} {}\n", 10 * (v & 1), 10 * ((v >> 1) & 1), 10 * ((v >> 2) & 1));
      for (char const* face : {"0 2 1", "1 2 3", "4 5 6", "5 7 6", "0 1 4", "1 5 4", "2 6 3", "3 6 7", "0 4 2",
                               "2 4 6", "1 3 5", "3 7 5"})
        content += fmt::format("3 {}\n", face);
      return Inputs::get().text("claims-ten.ply", content);
    }

    /// The cube of `plyClaimingTenVertices`, its 8 vertices declared but only 10 of its 12 triangles, as text or
    /// as little-endian binary (float coordinates, a byte count and int indices per face).
    std::string plyHoldingTwoFacesMore(bool binary)
    {
      std::string content = fmt::format("ply\nformat {} 1.0\nelement vertex 8\nproperty float x\nproperty float y\n"
                                        "property float z\nelement face 10\nproperty list uchar int "
                                        "vertex_indices\nend_header\n",
                                        binary ? "binary_little_endian" : "ascii");
      auto const append = [&content](auto value)
      {
        std::array<char, sizeof value> bytes{};
        std::memcpy(bytes.data(), &value, sizeof value);
        content.append(bytes.data(), bytes.size());
      };
      for (int v = 0; v < 8; ++v)
      {
        Eigen::Vector3f const corner(10.0f * static_cast<float>(v & 1), 10.0f * static_cast<float>((v >> 1) & 1),
                                     10.0f * static_cast<float>((v >> 2) & 1));
        if (!binary)
          content += fmt::format("{} {} {}\n", corner.x(), corner.y(), corner.z());
        else
          for (float c : corner)
            append(c);
      }
      for (Eigen::Vector3i const& face : {Eigen::Vector3i(0, 2, 1), {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4},
                                          {1, 5, 4}, {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}})
      {
        if (!binary)
          content += fmt::format("3 {} {} {}\n", face.x(), face.y(), face.z());
        else
        {
          append(static_cast<std::uint8_t>(3));
          for (int index : face)
            append(index);
        }
      }
      return Inputs::get().text(binary ? "two-faces-more-binary.ply" : "two-faces-more.ply", content);
    }

    /// The cube of `plyClaimingTenVertices`, its 8 vertices declared, whose face 3 names vertex 9.
    std::string plyWithAFaceNamingVertex9()
    {
      std::string content = "ply\nformat ascii 1.0\nelement vertex 8\nproperty float x\nproperty float y\n"
                            "property float z\nelement face 12\nproperty list uchar int vertex_indices\nend_header\n";
      for (int v = 0; v < 8; ++v)
        content += fmt::format("{} {} {}\n", 10 * (v & 1), 10 * ((v >> 1) & 1), 10 * ((v >> 2) & 1));
      for (char const* face : {"0 2 1", "1 2 3", "4 5 6", "5 9 6", "0 1 4", "1 5 4", "2 6 3", "3 6 7", "0 4 2",
                               "2 4 6", "1 3 5", "3 7 5"})
        content += fmt::format("3 {}\n", face);
      return Inputs::get().text("face-names-9.ply", content);
    }

    std::string pointList(std::string const& name, std::vector<Eigen::Vector3d> const& points)
    {
      std::string content;
      for (Eigen::Vector3d const& p : points)
        content += fmt::format("{} {} {}\n", p.x(), p.y(), p.z());
      return Inputs::get().text(name, content);
    }

    std::string emptyPly()
    {
      return Inputs::get().text("empty.ply", "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\nproperty "
                                             "float y\nproperty float z\nelement face 0\nproperty list uchar int "
                                             "vertex_indices\nend_header\n");
    }

    /// A label map of `size` voxels of `spacing` mm: `background` outside (a float map unless 0 and `label` a whole
    /// number), `label` inside a ball of 20 mm about `centre` (mm from the image centre); the map shifted by
    /// `shiftMm` along x.
    std::string labelBallOnGrid(std::string const& name, double label, Eigen::Vector3d const& centre,
                                Eigen::Vector3i const& size, Eigen::Vector3d const& spacing, double shiftMm = 0.0,
                                double background = 0.0)
    {
      return Inputs::get().image(name,
                                 [=]
                                 {
                                   PixelType const type =
                                       std::abs(label) > std::numeric_limits<float>::max()    ? PixelType::Double
                                       : background == 0.0 && label == std::round(label) ? PixelType::UnsignedByte
                                                                                         : PixelType::Float;
                                   std::shared_ptr<MemImage> image =
                                       MemImage::create(ImageDescriptor(type, size.x(), size.y(), size.z(), 1));
                                   image->setSpacing(spacing, true);
                                   for (int z = 0; z < size.z(); ++z)
                                     for (int y = 0; y < size.y(); ++y)
                                       for (int x = 0; x < size.x(); ++x)
                                       {
                                         Eigen::Vector3d const p = (Eigen::Vector3d(x, y, z).array() + 0.5 -
                                                                    size.cast<double>().array() / 2.0)
                                                                       .cwiseProduct(spacing.array())
                                                                       .matrix();
                                         image->setValueDouble((p - centre).norm() <= 20.0 ? label : background,
                                                               x, y, z);
                                       }
                                   auto set = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(image));
                                   set->setMatrix(Pose::translation(Eigen::Vector3d(-shiftMm, 0.0, 0.0)));
                                   return set;
                                 });
    }

    /// The label map of `labelBallOnGrid` on 32 x 32 x 24 voxels of 2.5 x 2.5 x 3 mm.
    std::string labelBall(std::string const& name, int label, Eigen::Vector3d const& centre, double shiftMm = 0.0,
                          double background = 0.0)
    {
      return labelBallOnGrid(name, label, centre, {32, 32, 24}, {2.5, 2.5, 3.0}, shiftMm, background);
    }

    /// A results file whose one result "pair" records data of these hashes at these poses.
    std::string recordedResult(std::string const& name, std::vector<std::pair<std::uint64_t, std::string>> const& data)
    {
      std::string const block = R"(<block name="Data"><param name="modality" type="int" value="0" />
          <param name="hash" type="uint64" value="{}" /><param name="pose" type="doubleList" value="{}" />
          <param name="deformationID" type="string" value="" /><param name="deformationImage" type="bool" value="false" />
          <block name="Deformation" /><block name="Points" /></block>)";
      std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--Tarvonix Registration Results file-->\n"
                        "<properties formatVersion=\"1\"><param name=\"workspaceVersion\" type=\"int\" value=\"36\" />"
                        "<block name=\"Algorithms\"><block name=\"Reg.RegistrationResults\"><block name=\"Entry\">"
                        "<param name=\"name\" type=\"string\" value=\"pair\" />";
      for (auto const& [hash, pose] : data)
        xml += fmt::format(fmt::runtime(block), hash, pose);
      return Inputs::get().text(name, xml + "</block></block></block></properties>\n");
    }

    /// A results file recording the example pair: the fixed image at the identity, the moving one at the pose
    /// "x y z rx ry rz" (`pose`, 6 values or any other text an edited file holds).
    std::string results(std::string const& name, std::string const& pose)
    {
      auto const hash = [](std::string const& file) { return DataHashAlgorithm::compute(*readSet(file)); };
      return recordedResult(name, {{hash(fixedExample()), "0 0 0 0 0 0"}, {hash(movingExample()), pose}});
    }

    /// A results file recording the mesh in `meshFile` at `pose`.
    std::string meshResult(std::string const& name, std::string const& meshFile, std::string const& pose)
    {
      GeometryFiles::ReadResult read = GeometryFiles::read(meshFile);
      EXPECT_TRUE(read.data) << read.error;
      return recordedResult(name, {{read.data ? DataHashAlgorithm::compute(*read.data) : 0, pose}});
    }

    /// The number of values of the images in a data file that are not finite; -1 when it cannot be read.
    long long nonFiniteValues(std::string const& file)
    {
      TarvonixFile::ReadResult read = TarvonixFile::read(file);
      if (!read.ok())
        return -1;
      long long count = 0;
      for (auto const& set : read.sets)
        for (int i = 0; i < set->size(); ++i)
        {
          MemImage const& image = *set->mem(i);
          for (std::size_t e = 0; e < image.descriptor().numberOfElements(); ++e)
            count += std::isfinite(image.valueDouble(e)) ? 0 : 1;
        }
      return count;
    }

    /// The final similarity of every registered frame in a sequence's table of frames ("-" for the reference left
    /// out).
    std::vector<double> frameSimilarities(std::string const& output)
    {
      std::vector<double> similarities;
      bool inTable = false;
      for (std::string const& line : Testing::shownLines(output))
      {
        if (line.starts_with("frame  tx (mm)"))
          inTable = true;
        else if (inTable && (line.empty() || line.front() != ' '))
          break;
        else if (inTable && line.back() != '-')
          similarities.push_back(std::strtod(line.c_str() + line.find_last_of(' ') + 1, nullptr));
      }
      return similarities;
    }

    /// The mean distance of the vertices of the mesh in `file` from the example phantom's body ellipsoid, along the
    /// rays from its centre.
    double distanceFromTheBody(std::string const& file)
    {
      GeometryFiles::ReadResult read = GeometryFiles::read(file);
      auto const* mesh = dynamic_cast<Mesh const*>(read.data.get());
      EXPECT_TRUE(mesh) << read.error;
      if (!mesh || mesh->numberOfVertices() == 0)
        return kNaN;
      Eigen::Vector3d const radii = kBodyRadii;
      double sum = 0.0;
      for (Eigen::Vector3d const& v : mesh->vertices())
        sum += v.norm() * std::abs(1.0 - 1.0 / v.cwiseQuotient(radii).norm());
      return sum / mesh->numberOfVertices();
    }

    /// Checks a registered phantom surface: much closer to the body than the surface given.
    void expectOnTheBody(std::string const& outputFolder, CommandRun const& run)
    {
      double const before = distanceFromTheBody(Inputs::get().path("surface.ply"));
      double const after = distanceFromTheBody(outputFolder + "/surface.ply");
      EXPECT_GT(before, 1.5);
      EXPECT_LT(after, 0.75) << run.output;
      EXPECT_LT(after, before / 3.0) << run.output;
    }

    /// Checks that an image file the run wrote holds finite values only.
    std::function<void(std::string const&, CommandRun const&)> finiteValuesIn(std::string const& file)
    {
      return [file](std::string const& outputFolder, CommandRun const& run) {
        EXPECT_EQ(nonFiniteValues(outputFolder + "/" + file), 0) << file << "\n" << run.output;
      };
    }

    /// Checks that the MIND descriptors the run wrote as `file` are those of the example's fixed image at its own
    /// scale (computed once per process): every value within 1e-4 (the inputs differ by a float rounding). With
    /// `changedVoxel`, the descriptors are all finite, and those whose centre lies more than 12 input voxels from it
    /// on some axis (beyond the reach of its patches) are the unchanged image's within 5e-3: the median the variance
    /// clamp follows moves by the changed neighbourhood's share of its ranks.
    std::function<void(std::string const&, CommandRun const&)>
    sameDescriptorsAsAtScale1(std::string const& file, std::optional<Eigen::Vector3i> changedVoxel = {})
    {
      return [file, changedVoxel](std::string const& outputFolder, CommandRun const& run)
      {
        std::string const reference = Inputs::get().path("mind-at-scale-1");
        if (!std::filesystem::exists(reference))
        {
          CommandRun const made =
              tarvonix("run Reg.MINDDescriptor " + quoted(fixedTimes(1.0, "1")) + " --output " + quoted(reference));
          ASSERT_EQ(made.exitCode, 0) << made.output;
        }
        TarvonixFile::ReadResult const expected = TarvonixFile::read(reference + "/fixed-times-1_MIND.tvf");
        TarvonixFile::ReadResult const actual = TarvonixFile::read(outputFolder + "/" + file);
        ASSERT_TRUE(expected.ok() && !expected.sets.empty()) << expected.error;
        ASSERT_TRUE(actual.ok() && !actual.sets.empty()) << actual.error << run.output;
        MemImage const& e = *expected.sets.front()->mem();
        MemImage const& a = *actual.sets.front()->mem();
        ASSERT_EQ(a.descriptor().numberOfElements(), e.descriptor().numberOfElements());
        std::size_t off = 0;
        double largest = 0.0;
        ImageDescriptor const& grid = e.descriptor();
        auto const nearTheChangedVoxel = [&](std::size_t element)
        {
          if (!changedVoxel)
            return false;
          std::size_t const voxel = element / static_cast<std::size_t>(grid.channels);
          Eigen::Vector3i const index(static_cast<int>(voxel % grid.width),
                                      static_cast<int>(voxel / grid.width % grid.height),
                                      static_cast<int>(voxel / (static_cast<std::size_t>(grid.width) * grid.height)));
          // Descriptor voxel i is centred on input voxel 4 i + 1.5 (the default downsampling of 4).
          Eigen::Vector3d const centre = index.cast<double>() * 4.0 + Eigen::Vector3d::Constant(1.5);
          return ((centre - changedVoxel->cast<double>()).array().abs() <= 12.0).all();
        };
        for (std::size_t i = 0; i < grid.numberOfElements(); ++i)
        {
          if (changedVoxel)
          {
            EXPECT_TRUE(std::isfinite(a.valueDouble(i))) << "descriptor element " << i;
          }
          if (nearTheChangedVoxel(i))
            continue;
          double const difference = std::abs(a.valueDouble(i) - e.valueDouble(i));
          off += difference <= (changedVoxel ? 5e-3 : 1e-4) ? 0 : 1; // NaN counts
          largest = std::max(largest, difference);
        }
        EXPECT_EQ(off, 0u) << "largest difference " << largest << "\n" << run.output;
      };
    }

    /// Checks that the table of frames gives each of `count` registered frames a final similarity near 1.
    std::function<void(std::string const&, CommandRun const&)> everyFrameRegistered(std::size_t count)
    {
      return [count](std::string const&, CommandRun const& run)
      {
        std::vector<double> const similarities = frameSimilarities(run.output);
        ASSERT_EQ(similarities.size(), count) << run.output;
        for (double similarity : similarities)
          EXPECT_GT(similarity, 0.99) << run.output;
      };
    }

    /// How a row ends.
    enum class Outcome
    {
      Succeeds,   ///< exit 0 with its result
      Fails,      ///< exit 1: the run failed with its reason, nothing written
      Refused,    ///< exit 2: refused before the run with its reason
      Unreadable, ///< exit 3: an input that cannot be used, named
    };

    struct Row
    {
      using Check = std::function<void(std::string const& outputFolder, CommandRun const&)>;

      Row(std::string name, std::function<std::string()> command, Outcome outcome, std::string said,
          std::string skipWhy = {}, Check check = {})
        : name(std::move(name))
        , command(std::move(command))
        , outcome(outcome)
        , said(std::move(said))
        , skipWhy(std::move(skipWhy))
        , check(std::move(check))
      {
      }

      std::string name;
      std::function<std::string()> command; ///< "run ALGORITHM INPUTS SETTINGS", the inputs made on the way
      Outcome outcome;
      std::string said;    ///< a text the output holds: the reason of a failure, or a part of a result
      std::string skipWhy; ///< a fault not mended on this branch: the row is skipped with this message
      Check check;         ///< more of a result, or of a failure's output, that can be checked
    };

    void PrintTo(Row const& row, std::ostream* out)
    {
      *out << row.name;
    }

    std::string run(std::string const& algorithm, std::vector<std::string> const& files,
                    std::string const& settings = "")
    {
      std::string text = "run " + algorithm;
      for (std::string const& file : files)
        text += " " + quoted(file);
      return text + (settings.empty() ? "" : " " + settings);
    }

    std::string motionRun(std::vector<std::string> const& files, std::string const& settings)
    {
      return run("--plugin " + quoted(TARVONIX_MOTION_PLUGIN) + " Test.AnalyzeMotion", files, settings);
    }

    // The sequences of the rows.
    std::string rigid()
    {
      return Inputs::get().example("sequence", "rigid.tvf");
    }
    std::string rigidChanged(std::string const& name, FrameChange const& change)
    {
      return derivedSequence("sequence", "rigid.tvf", name, change);
    }
    std::string periodicKernel()
    {
      return Inputs::get().example("sequence", "kernel.tvf");
    }
    /// The example's kernel with every value `value`.
    std::string periodicKernelFilled(std::string const& name, float value)
    {
      return Inputs::get().image(name,
                                 [&]
                                 {
                                   std::unique_ptr<SharedImageSet> kernel = readSet(periodicKernel());
                                   auto* values = dynamic_cast<TypedImage<float>*>(kernel->mem(-1));
                                   EXPECT_TRUE(values) << "the example's kernel is a float image";
                                   if (values)
                                     values->fill(value);
                                   return kernel;
                                 });
    }
    std::string periodicChanged(std::string const& name, FrameChange const& change)
    {
      return derivedSequence("sequence", "periodic.tvf", name, change);
    }
    /// The breathing example (cycles of 20 frames) changed by `change`: the gating rows keep its first 60 frames,
    /// three cycles, which gate in a fraction of the whole sequence's time.
    std::string breathingChanged(std::string const& name, FrameChange const& change)
    {
      return derivedSequence("breathing", "breathing.tvf", name, change);
    }

    /// The first 60 frames of the breathing example with their timestamps changed by `retime`.
    std::string breathingRetimed(std::string const& name, std::function<void(SharedImageSet&)> const& retime)
    {
      Inputs& inputs = Inputs::get();
      std::string const source = inputs.example("breathing", "breathing.tvf");
      return inputs.image(name,
                          [&]
                          {
                            std::unique_ptr<SharedImageSet> set = changedFrames(*readSet(source), firstFrames(60));
                            retime(*set);
                            return set;
                          });
    }

    std::string autoCorrelationSettings()
    {
      return "--set bandSize=25 --set kernelImageFile=" + quoted(periodicKernel());
    }

    /// 80 frames of the motion phantom's asymmetric cycle (as in periodic.tvf) in cycles of 8.6 to 11.5 frames, ±15 %
    /// about 10, the phase rising evenly within each.
    std::unique_ptr<SharedImageSet> varyingPeriodSequence()
    {
      std::vector<double> const cycles = {11.2, 8.8, 10.1, 11.5, 9.0, 8.6, 10.9, 10.3, 10.0};
      auto const phaseAt = [&](double frame)
      {
        double phase = 0.0;
        for (double length : cycles)
        {
          if (frame < length)
            return phase + frame / length;
          frame -= length;
          phase += 1.0;
        }
        return phase;
      };
      Testing::MotionSequencePhantom const phantom{};
      return phantom.sequence(80, 48,
                              [&](int k)
                              {
                                double const phase = 2.0 * std::numbers::pi * phaseAt(k);
                                double const rise = std::pow(0.5 * (1.0 - std::cos(phase)), 2.0);
                                return Eigen::Vector2d(6.0 * rise, 1.8 * std::sin(phase));
                              });
    }

    /// Auto-correlation of the varying sequence with a kernel of one cycle (10 columns of its 15-row band from frame
    /// 40), which finds peaks 15, 35 and 45: gaps of 20 and 10 frames, whose median is no period of the motion. With
    /// `kernelColumns` other than 10 the kernel holds that many frames from frame 40.
    std::string varyingPeriodRun(std::string const& autoCorrelation, int kernelColumns = 10)
    {
      Inputs& inputs = Inputs::get();
      std::string const sequence = inputs.image("varying-period.tvf", [] { return varyingPeriodSequence(); });
      std::string const kernel = inputs.image(
          kernelColumns == 10 ? "varying-period-kernel.tvf" : fmt::format("varying-period-kernel-{}.tvf", kernelColumns),
          [&]
          {
            return std::make_unique<SharedImageSet>(
                Testing::MotionSequencePhantom::bandKernel(*readSet(sequence), 15, 40, kernelColumns));
          });
      return run(autoCorrelation, {sequence}, "--verbose --set bandSize=15 --set kernelImageFile=" + quoted(kernel));
    }

    /// The rest of the first line of the output that holds `start`, after it; empty without one.
    std::string lineAfter(std::string const& output, std::string const& start)
    {
      std::size_t const at = output.find(start);
      if (at == std::string::npos)
        return {};
      std::size_t const from = at + start.size();
      return output.substr(from, output.find('\n', from) - from);
    }
    /// The long statistics line of a label overlap run ("Dice similarity coefficient (DSC) = …").
    std::string overlapLine(std::string const& output)
    {
      return "Dice similarity coefficient (DSC) = " + lineAfter(output, "Dice similarity coefficient (DSC) = ");
    }


    /// Checks that a label overlap run on the maps `swappedFirst` and `swappedSecond` (made by the row, in this
    /// order, the row's order reversed) gives the row's Dice and relative overlap, at most 100 %, with the volumes
    /// trading places and the overlap the same.
    Row::Check sameOverlapSwapped(std::string const& labels, std::string const& swappedFirst,
                                  std::string const& swappedSecond, std::string const& folder)
    {
      return [=](std::string const&, CommandRun const& first)
      {
        CommandRun const swapped =
            tarvonix(run(labels, {Inputs::get().path(swappedFirst), Inputs::get().path(swappedSecond)}) +
                     " --output " + quoted(Inputs::get().path(folder)));
        ASSERT_EQ(swapped.exitCode, 0) << swapped.output;
        std::string const line = overlapLine(first.output);
        std::string const swappedLine = overlapLine(swapped.output);
        EXPECT_LE(std::strtod(line.c_str() + line.find("= ") + 2, nullptr), 100.0) << first.output;
        // The Dice and relative overlap agree; the volumes trade places, the overlap stays.
        EXPECT_EQ(line.substr(0, line.find("volumes")), swappedLine.substr(0, swappedLine.find("volumes")))
            << first.output << swapped.output;
        EXPECT_EQ(line.substr(line.find("overlap = ")), swappedLine.substr(swappedLine.find("overlap = ")))
            << first.output << swapped.output;
      };
    }

    /// Checks that the verbose log and the summary number the peaks alike (from 0).
    void expectPeaksNumberedAlike(std::string const&, CommandRun const& run)
    {
      std::string const logged = lineAfter(run.output, "Signal peaks at frames: ");
      EXPECT_FALSE(logged.empty()) << run.output;
      EXPECT_EQ(lineAfter(run.output, "peaks (frames): "), logged) << run.output;
    }

    /// Checks that the MIND descriptors of the half brain with a block of outliers at (40, 49, 40), as the run wrote
    /// them, are those of the half brain without it within 2e-2, where their centre lies more than 12 input voxels from
    /// the block on some axis: a block of outliers changes its own neighbourhood, and the median the variance clamp
    /// follows by that neighbourhood's share of its ranks, a few hundredths of them. All of them are finite.
    void sameBrainDescriptorsAwayFromTheBlock(std::string const& outputFolder, CommandRun const& run)
    {
      std::string const reference = Inputs::get().path("mind-brain");
      if (!std::filesystem::exists(reference))
      {
        CommandRun const made =
            tarvonix("run Reg.MINDDescriptor " + quoted(halfBrain("plain")) + " --output " + quoted(reference));
        ASSERT_EQ(made.exitCode, 0) << made.output;
      }
      TarvonixFile::ReadResult const expected = TarvonixFile::read(reference + "/brain-plain_MIND.tvf");
      TarvonixFile::ReadResult const actual = TarvonixFile::read(outputFolder + "/brain-block-1e6_MIND.tvf");
      ASSERT_TRUE(expected.ok() && !expected.sets.empty()) << expected.error;
      ASSERT_TRUE(actual.ok() && !actual.sets.empty()) << actual.error << run.output;
      MemImage const& e = *expected.sets.front()->mem();
      MemImage const& a = *actual.sets.front()->mem();
      ImageDescriptor const& grid = e.descriptor();
      ASSERT_EQ(a.descriptor().numberOfElements(), grid.numberOfElements());
      std::size_t off = 0, compared = 0;
      double largest = 0.0;
      for (std::size_t i = 0; i < grid.numberOfElements(); ++i)
      {
        EXPECT_TRUE(std::isfinite(a.valueDouble(i))) << "descriptor element " << i;
        std::size_t const voxel = i / static_cast<std::size_t>(grid.channels);
        Eigen::Vector3d const index(static_cast<double>(voxel % grid.width),
                                    static_cast<double>(voxel / grid.width % grid.height),
                                    static_cast<double>(voxel / (static_cast<std::size_t>(grid.width) * grid.height)));
        // Descriptor voxel i is centred on input voxel 4 i + 1.5 (the default downsampling of 4); the block spans
        // 40 … 49, 49 … 58, 40 … 49.
        Eigen::Vector3d const centre = index * 4.0 + Eigen::Vector3d::Constant(1.5);
        Eigen::Vector3d const blockCentre(44.5, 53.5, 44.5);
        if (((centre - blockCentre).array().abs() <= 4.5 + 12.0).all())
          continue;
        ++compared;
        double const difference = std::abs(a.valueDouble(i) - e.valueDouble(i));
        off += difference <= 2e-2 ? 0 : 1; // NaN counts
        largest = std::max(largest, difference);
      }
      EXPECT_GT(compared, grid.numberOfElements() / 2);
      EXPECT_EQ(off, 0u) << "of " << compared << "; largest difference " << largest << "\n" << run.output;
    }

    std::vector<Row> sequenceRegistrationRows()
    {
      std::string const id = "Reg.ImageSequenceRegistration";
      std::string const fixed = "--set referenceMode=FixedFrame";
      std::string const previous = "--set referenceMode=PreviousFrame";
      return {
          {"SequenceRegistration_Example", [=] { return run(id, {rigid()}, previous); }, Outcome::Succeeds,
           "final similarity", "", everyFrameRegistered(5)},
          {"SequenceRegistration_TwoFrames", [=] { return run(id, {rigidChanged("rigid-2.tvf", firstFrames(2))}); },
           Outcome::Succeeds, "rigid-2.tvf: 2 frames", "", everyFrameRegistered(1)},
          {"SequenceRegistration_AllZeroFrames",
           [=] { return run(id, {rigidChanged("rigid-zero.tvf", filledFrom(6, 0, 0.0))}, fixed); }, Outcome::Fails,
           "The registration of 5 of 5 frames failed: frames #1, #2, #3, #4, #5: the fixed image is constant (every "
           "finite voxel is 0)"},
          {"SequenceRegistration_ConstantFrames",
           [=] { return run(id, {rigidChanged("rigid-constant.tvf", filledFrom(6, 1, 90.0))}, previous); },
           Outcome::Fails,
           "The registration of 5 of 5 frames failed: frame #1: the moving image is constant (every finite voxel is "
           "90); frames #2, #3, #4, #5: the fixed image is constant (every finite voxel is 90)"},
          {"SequenceRegistration_NaNVoxel",
           [=] {
             return run(id, {rigidChanged("rigid-nan.tvf", nanVoxelIn(6, 2, {40, 50, 0}))}, previous);
           },
           Outcome::Succeeds, "final similarity", "", everyFrameRegistered(5)},
          {"SequenceRegistration_FramesOfDifferentSizes",
           [=] { return run(id, {rigidChanged("rigid-sizes.tvf", croppedFrame(6, 3, 8))}, previous); },
           Outcome::Succeeds, "final similarity", "", everyFrameRegistered(5)},
          {"SequenceRegistration_ReferenceFrameBeyondTheSequence",
           [=] { return run(id, {rigid()}, fixed + " --set referenceFrame=9"); }, Outcome::Fails,
           "The reference frame 9 is not a frame of the sequence."},
          // Frames are numbered from 0 in every message, also in the multi-image demons' sets.
          {"MultiImageDemons_ConstantFrame",
           [=]
           {
             return run("Reg.SimulatenousMultiImageDemonsImageRegistration",
                        {twoVolumes("fixed-twice.tvf", fixedExample(), fixedExample()),
                         twoVolumes("moving-and-constant.tvf", movingExample(), fixedFilled(7.0))});
           },
           Outcome::Fails, "Frame 1 of the moving set is constant (every finite voxel is 7): there is nothing to register"},
          {"SequenceRegistration_CutFile", [=] { return run(id, {Inputs::get().cut("rigid-cut.tvf", rigid())}); },
           Outcome::Unreadable, "rigid-cut.tvf"},
      };
    }

    std::vector<Row> motionRows()
    {
      std::string const gating = "Reg.ImageBasedGating";
      std::string const autoCorrelation = "Reg.ImageSetAutoCorrelation";
      return {
          {"Gating_Example", [=] { return run(gating, {breathingChanged("breathing-60.tvf", firstFrames(60))}); },
           Outcome::Succeeds, "period (frames): 20\ncycle starts (frames): 6 26 46\n"},
          {"Gating_TwoFrames", [=] { return run(gating, {breathingChanged("breathing-2.tvf", firstFrames(2))}); },
           Outcome::Unreadable, "the sequence has 2 frames; the image-based gating needs at least 15"},
          {"Gating_AllZeroFrames",
           [=] { return run(gating, {breathingChanged("breathing-zero.tvf", filledFrom(30, 0, 0.0))}); },
           Outcome::Fails, "the frame 1 image is constant"},
          {"Gating_WithoutTimestamps",
           [=]
           {
             return run(gating, {derivedSequence("breathing", "breathing.tvf", "breathing-untimed.tvf", firstFrames(60),
                                                 true)});
           },
           Outcome::Unreadable, "simBandWidth"},
          // Times that stand still or run back are named with their frames, also where the band width is given.
          {"Gating_TwoFramesAtOneTime",
           [=] {
             return run(gating, {breathingRetimed("breathing-equal-times.tvf",
                                                  [](SharedImageSet& set) { set.setTimestamp(set.timestamp(9), 10); })});
           },
           Outcome::Unreadable, "the timestamps do not increase from frame to frame: frame 10 is at "},
          {"Gating_TimestampsOutOfOrder",
           [=]
           {
             return run(gating,
                        {breathingRetimed("breathing-swapped-times.tvf",
                                          [](SharedImageSet& set)
                                          {
                                            double const t = set.timestamp(20);
                                            set.setTimestamp(set.timestamp(21), 20);
                                            set.setTimestamp(t, 21);
                                          })},
                        "--set simBandWidth=15");
           },
           Outcome::Unreadable, "frame 21 is at "},
          {"Gating_NaNVoxel",
           [=] {
             return run(gating, {breathingChanged("breathing-nan.tvf", nanVoxelIn(60, 7, {30, 30, 0}))});
           },
           Outcome::Succeeds, "period (frames): 20"},
          {"Gating_FramesOfDifferentSizes",
           [=] { return run(gating, {breathingChanged("breathing-sizes.tvf", croppedFrame(60, 5, 4))}); },
           Outcome::Unreadable, "frame 5 is"},
          {"Gating_LessThanOneCycle",
           [=] { return run(gating, {breathingChanged("breathing-18.tvf", firstFrames(18))}); }, Outcome::Fails,
           "[error] No motion period found: no frame matches a later frame one motion cycle on, so the frames "
           "show no repeating motion, or too few cycles of it",
           "",
           [](std::string const&, CommandRun const& run)
           { EXPECT_EQ(run.output.find("period -"), std::string::npos) << "no placeholder period\n" << run.output; }},
          {"Gating_CutFile",
           [=] {
             return run(gating,
                        {Inputs::get().cut("breathing-cut.tvf", Inputs::get().example("breathing", "breathing.tvf"))});
           },
           Outcome::Unreadable, "breathing-cut.tvf"},
          {"AutoCorrelation_Example",
           [=] {
             return run(autoCorrelation, {Inputs::get().example("sequence", "periodic.tvf")},
                        autoCorrelationSettings() + " --verbose");
           },
           Outcome::Succeeds, "period (frames): 20", "", expectPeaksNumberedAlike},
          // Peaks whose gaps no one period explains give no period (the median of gaps of 20 and 10 frames is no
          // period of a motion of 10).
          {"AutoCorrelation_PeriodVaryingBy15Percent", [=] { return varyingPeriodRun(autoCorrelation); },
           Outcome::Fails, "[error] Auto-correlation: no period found: the peaks at frames ", "",
           [](std::string const&, CommandRun const& run)
           {
             std::string peaks;
             std::istringstream logged(lineAfter(run.output, "Signal peaks at frames: "));
             for (std::string peak; logged >> peak;)
               peaks += (peaks.empty() ? "" : ", ") + peak;
             EXPECT_FALSE(peaks.empty()) << run.output;
             EXPECT_EQ(lineAfter(run.output, "the peaks at frames ").rfind(peaks + " lie ", 0), 0u)
                 << "the log and the failure number the peaks alike\n"
                 << run.output;
             EXPECT_EQ(run.output.find("period (frames)"), std::string::npos) << run.output;
           }},
          // A kernel of 20 frames declares cycles of 20: peaks about 10 frames apart are half cycles of it, which
          // the median of their gaps would report as the period.
          {"AutoCorrelation_PeaksHalfTheKernelsCycleApart", [=] { return varyingPeriodRun(autoCorrelation, 20); },
           Outcome::Fails, "is not the one motion cycle of the kernel (20 frames", "",
           [](std::string const&, CommandRun const& run)
           { EXPECT_EQ(run.output.find("period (frames)"), std::string::npos) << run.output; }},
          {"AutoCorrelation_TwoFrames",
           [=] {
             return run(autoCorrelation, {periodicChanged("periodic-2.tvf", firstFrames(2))},
                        autoCorrelationSettings());
           },
           Outcome::Fails, "kernel"},
          {"AutoCorrelation_AllZeroFrames",
           [=]
           {
             return run(autoCorrelation, {periodicChanged("periodic-zero.tvf", filledFrom(80, 0, 0.0))},
                        autoCorrelationSettings());
           },
           Outcome::Fails, "have no similarity"},
          // Frames that do not move have no cycle: no peak stands out of the band.
          {"AutoCorrelation_EveryFrameTheSame",
           [=]
           {
             return run(autoCorrelation,
                        {periodicChanged("periodic-still.tvf",
                                         [first = std::make_shared<std::shared_ptr<SharedImage>>()](
                                             int i, std::shared_ptr<SharedImage> frame) -> std::shared_ptr<SharedImage>
                                         {
                                           if (i == 0)
                                             *first = frame;
                                           return i < 80 ? floatCopy(**first) : nullptr;
                                         })},
                        autoCorrelationSettings() + " --verbose");
           },
           Outcome::Fails, "no period found"},
          {"AutoCorrelation_NaNVoxel",
           [=]
           {
             return run(autoCorrelation, {periodicChanged("periodic-nan.tvf", nanVoxelIn(80, 11, {40, 40, 0}))},
                        autoCorrelationSettings());
           },
           Outcome::Succeeds, "period (frames): 20"},
          {"AutoCorrelation_FramesOfDifferentSizes",
           [=]
           {
             return run(autoCorrelation, {periodicChanged("periodic-sizes.tvf", croppedFrame(80, 5, 8))},
                        autoCorrelationSettings());
           },
           Outcome::Unreadable, "frame 5 is"},
          {"AutoCorrelation_CutKernelFile",
           [=]
           {
             return run(autoCorrelation, {Inputs::get().example("sequence", "periodic.tvf")},
                        "--set bandSize=25 --set kernelImageFile=" +
                            quoted(Inputs::get().cut("kernel-cut.tvf", periodicKernel())));
           },
           Outcome::Fails, "kernel-cut.tvf"},
          // A kernel that holds nothing to correlate is named, with what it holds.
          {"AutoCorrelation_NaNKernel",
           [=]
           {
             return run(autoCorrelation, {Inputs::get().example("sequence", "periodic.tvf")},
                        "--set bandSize=25 --set kernelImageFile=" + quoted(periodicKernelFilled("kernel-nan.tvf", static_cast<float>(kNaN))));
           },
           Outcome::Fails, "kernel-nan.tvf has "},
          {"AutoCorrelation_ZeroKernel",
           [=]
           {
             return run(autoCorrelation, {Inputs::get().example("sequence", "periodic.tvf")},
                        "--set bandSize=25 --set kernelImageFile=" + quoted(periodicKernelFilled("kernel-zero.tvf", 0.0f)));
           },
           Outcome::Fails, "kernel-zero.tvf is 0 everywhere, no motion cycle to look for"},
          {"MotionAnalysis_Example",
           [=] { return motionRun({Inputs::get().example("sequence", "translating.tvf")}, "--set mode=2"); },
           Outcome::Succeeds, ""},
          {"MotionAnalysis_TwoFrames",
           [=] { return motionRun({rigidChanged("rigid-2.tvf", firstFrames(2))}, "--set mode=3"); }, Outcome::Succeeds,
           ""},
          {"MotionAnalysis_ConstantFrames",
           [=] { return motionRun({rigidChanged("rigid-constant.tvf", filledFrom(6, 1, 90.0))}, "--set mode=3"); },
           Outcome::Fails,
           "The registration of 5 of 5 frame pairs failed (frame #1 onto #0, #2 onto #1, #3 onto #2, #4 onto #3, #5 "
           "onto #4)"},
          {"MotionAnalysis_NaNVoxel",
           [=]
           {
             return motionRun({rigidChanged("rigid-nan.tvf", nanVoxelIn(6, 2, {40, 50, 0}))},
                              "--set csvOutputFile=" + quoted(Inputs::get().path("motion-nan.csv")));
           },
           Outcome::Succeeds, "", "",
           [](std::string const&, CommandRun const& run)
           {
             std::ifstream table(Inputs::get().path("motion-nan.csv"));
             std::string const text{std::istreambuf_iterator<char>(table), {}};
             EXPECT_NE(text.find("Value Channel 1"), std::string::npos) << text << run.output;
             EXPECT_EQ(text.find("nan"), std::string::npos) << "the NaN voxel is left out\n" << text;
           }},
          {"MotionAnalysis_FramesOfDifferentSizes",
           [=] { return motionRun({rigidChanged("rigid-sizes.tvf", croppedFrame(6, 3, 8))}, "--set mode=2"); },
           Outcome::Unreadable, "frame 3 is"},
      };
    }

    std::vector<Row> surfaceRows()
    {
      std::string const icp = "Reg.DeformableIcpAlgorithm";
      std::string const volumeBased = "Reg.VolumeBasedMeshRegistration";
      std::string const meshVolume = "Reg.MeshVolumeRegistration";
      auto const curve = [](std::string const& file) { return Inputs::get().example("mesh-pair", file); };
      std::string const open = "--set pointCloudInterpretation=1";
      std::vector<Eigen::Vector3d> const line = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {5, 5, 5}};
      std::string const needsThree = "deformable ICP needs three distinct points not all on one line on both sides";
      auto const nanVertex = [](std::string const& name, std::string const& which)
      { return exampleMeshWithVertex7At(name, which, Eigen::Vector3d::Constant(kNaN)); };
      // Volumes of 2 mm voxels, a rigid and scaling start and a short demons stage: the small balls need no more.
      std::string const cheap = "--set resolution=2 --set initMode=0 --set NestedDemonsRegistration/maxIterations=20";
      // A registered ball: centred at the fixed ball's centre with its radius of 12 mm.
      auto const onTheBall = [](std::string const& file)
      {
        return [file](std::string const& outputFolder, CommandRun const& run)
        {
          GeometryFiles::ReadResult read = GeometryFiles::read(outputFolder + "/" + file);
          auto const* mesh = dynamic_cast<Mesh const*>(read.data.get());
          ASSERT_TRUE(mesh) << read.error << run.output;
          Eigen::Vector3d centre = Eigen::Vector3d::Zero();
          for (Eigen::Vector3d const& v : mesh->vertices())
            centre += v / mesh->numberOfVertices();
          double radius = 0.0;
          for (Eigen::Vector3d const& v : mesh->vertices())
            radius += (v - centre).norm() / mesh->numberOfVertices();
          EXPECT_LT(centre.norm(), 0.5) << centre.transpose();
          EXPECT_NEAR(radius, 12.0, 0.5);
        };
      };
      return {
          {"DeformableIcp_Example",
           [=] {
             return run(icp, {curve("curve_fixed.xyz"), curve("curve_moving.xyz")}, open);
           },
           Outcome::Succeeds, "RMS distance to the fixed points, last iteration (mm): "},
          {"DeformableIcp_OneFixedPoint",
           [=] {
             return run(icp, {pointList("one.xyz", {{1, 2, 3}}), curve("curve_moving.xyz")}, open);
           },
           Outcome::Fails, "The points of the fixed point set 'one' (1) all lie at one point (1, 2, 3): " + needsThree},
          {"DeformableIcp_FixedPointsAllOnePoint",
           [=]
           {
             return run(icp,
                        {pointList("same.xyz", std::vector<Eigen::Vector3d>(50, {1, 2, 3})), curve("curve_moving.xyz")},
                        open);
           },
           Outcome::Fails,
           "The points of the fixed point set 'same' (50) all lie at one point (1, 2, 3): " + needsThree},
          {"DeformableIcp_MovingPointsOnOneLine",
           [=] {
             return run(icp, {curve("curve_fixed.xyz"), pointList("line.xyz", line)}, open);
           },
           Outcome::Fails, "The points of the moving point set 'line' (5) all lie on one line: " + needsThree},
          {"DeformableIcp_MovingMeshAllOnePoint",
           [=] {
             return run(icp, {curve("curve_fixed.xyz"), collapsedMesh()});
           },
           Outcome::Fails,
           "The points of the moving mesh 'collapsed' (86) all lie at one point (3, 4, 5): " + needsThree},
          {"DeformableIcp_EmptyFile",
           [=] {
             return run(icp, {emptyPly(), curve("curve_moving.xyz")}, open);
           },
           Outcome::Unreadable, "empty.ply holds no vertices"},
          {"DeformableIcp_CutFile",
           [=] {
             return run(icp, {curve("mesh_fixed.ply"), Inputs::get().cut("mesh-cut.ply", curve("mesh_moving.ply"))});
           },
           Outcome::Unreadable, "mesh-cut.ply"},
          {"VolumeBasedMesh_Example",
           [=]
           {
             return run(volumeBased,
                        {smallSphere("ball.ply", 12.0, {0, 0, 0}), smallSphere("ball-moved.ply", 10.0, {3, -2, 2})},
                        cheap);
           },
           Outcome::Succeeds, "", "", onTheBall("ball-moved.ply")},
          {"VolumeBasedMesh_NoOverlap",
           [=]
           {
             return run(volumeBased,
                        {smallSphere("ball.ply", 12.0, {0, 0, 0}), smallSphere("ball-away.ply", 10.0, {500, 0, 0})},
                        cheap);
           },
           Outcome::Succeeds, "", "", onTheBall("ball-away.ply")},
          {"VolumeBasedMesh_MovingMeshAllOnePoint",
           [=] {
             return run(volumeBased, {smallSphere("ball.ply", 12.0, {0, 0, 0}), collapsedMesh()}, cheap);
           },
           Outcome::Unreadable,
           "The moving mesh's vertices (86) all lie at one point (3, 4, 5): volume-based mesh registration needs three "
           "distinct points not all on one line"},
          {"VolumeBasedMesh_FixedMeshOnOneLine",
           [=] {
             return run(volumeBased, {meshOnALine(), smallSphere("ball.ply", 12.0, {0, 0, 0})});
           },
           Outcome::Unreadable,
           "The fixed mesh's vertices (5) all lie on one line: volume-based mesh registration needs three distinct "
           "points not all on one line"},
          {"VolumeBasedMesh_EmptyFile",
           [=] {
             return run(volumeBased, {smallSphere("ball.ply", 12.0, {0, 0, 0}), emptyPly()});
           },
           Outcome::Unreadable, "empty.ply holds no vertices"},
          // A mesh with a hole encloses no volume: refused before the run, the file and its open edges named.
          {"VolumeBasedMesh_MovingMeshWithAHole",
           [=] {
             return run(volumeBased, {smallSphere("ball.ply", 12.0, {0, 0, 0}), ballWithAHole()});
           },
           Outcome::Unreadable,
           "ball-holed.ply (a mesh of 86 vertices): the moving mesh \"ball-holed\" is not closed (watertight): 3 "
           "edges lie in one face only (the rim of a hole) of its "},
          {"VolumeBasedMesh_ZeroAreaFacesInAClosedMesh",
           [=] {
             return run(volumeBased, {smallSphere("ball.ply", 12.0, {0, 0, 0}), ballWithZeroAreaFaces()}, cheap);
           },
           Outcome::Succeeds, "", "", onTheBall("ball-zero-area.ply")},
          // Vertices no volume can hold are refused before the run, the mesh and the vertex named.
          {"VolumeBasedMesh_NaNVertexInTheMovingMesh",
           [=] {
             return run(volumeBased, {curve("mesh_fixed.ply"), nanVertex("nanv.ply", "mesh_moving.ply")});
           },
           Outcome::Unreadable, "vertex 7 of the moving mesh 'nanv' lies at (nan, nan, nan) mm: every vertex must lie"},
          {"VolumeBasedMesh_InfiniteVertexInTheMovingMesh",
           [=]
           {
             return run(volumeBased, {curve("mesh_fixed.ply"),
                                      exampleMeshWithVertex7At("infv.ply", "mesh_moving.ply", Eigen::Vector3d::Constant(
                                                                                                  kInfinity))});
           },
           Outcome::Unreadable, "vertex 7 of the moving mesh 'infv' lies at (inf, inf, inf) mm"},
          {"VolumeBasedMesh_VertexAt1e30InTheMovingMesh",
           [=]
           {
             return run(volumeBased, {curve("mesh_fixed.ply"),
                                      exampleMeshWithVertex7At("farv.ply", "mesh_moving.ply", {1e30, 0, 0})});
           },
           Outcome::Unreadable,
           "vertex 7 of the moving mesh 'farv' lies at (1e+30, 0, 0) mm: every vertex must lie at finite coordinates "
           "within 1e+07 mm of the origin on each axis"},
          {"VolumeBasedMesh_NaNVertexInTheFixedMesh",
           [=] {
             return run(volumeBased, {nanVertex("nanf.ply", "mesh_fixed.ply"), curve("mesh_moving.ply")});
           },
           Outcome::Unreadable, "vertex 7 of the fixed mesh 'nanf' lies at (nan, nan, nan) mm"},
          {"VolumeBasedMesh_NaNLandmark",
           [=]
           {
             return run(volumeBased, {smallSphere("ball.ply", 12.0, {0, 0, 0}),
                                      smallSphere("ball-moved.ply", 10.0, {3, -2, 2}),
                                      pointList("landmarks-nan.xyz", {{3, -2, 2}, {kNaN, 0, 0}})});
           },
           Outcome::Unreadable, "point 1 of the landmark point set 'landmarks-nan' lies at (nan, 0, 0) mm"},
          {"DeformableIcp_NaNVertexInTheMovingMesh",
           [=] {
             return run(icp, {curve("mesh_fixed.ply"), nanVertex("nanv.ply", "mesh_moving.ply")});
           },
           Outcome::Unreadable, "vertex 7 of the moving mesh 'nanv' lies at (nan, nan, nan) mm"},
          {"DeformableIcp_FixedPointBeyond1e7mm",
           [=] {
             return run(icp, {pointList("far.xyz", {{0, 0, 0}, {1, 0, 0}, {2e7, 1, 0}}), curve("curve_moving.xyz")},
                        open);
           },
           Outcome::Unreadable, "point 2 of the fixed point set 'far' lies at (2e+07, 1, 0) mm"},
          // Just beyond the limit, a point reads as it was given, not rounded onto the limit.
          {"DeformableIcp_FixedPointJustBeyond1e7mm",
           [=]
           {
             return run(icp,
                        {pointList("just-beyond.xyz", {{0, 0, 0}, {1, 0, 0}, {-10000000.5, 1, 0}}),
                         curve("curve_moving.xyz")},
                        open);
           },
           Outcome::Unreadable, "point 2 of the fixed point set 'just-beyond' lies at (-10000000.5, 1, 0) mm"},
          {"DeformableIcp_HeaderClaimsMoreVerticesThanThePlyHolds",
           [=] {
             return run(icp, {curve("mesh_fixed.ply"), plyClaimingTenVertices()});
           },
           Outcome::Unreadable, "declares 10 vertices but holds 8: line 18 holds 4 values where a vertex has 3"},
          // Items beyond the declared counts are refused, not dropped: the faces would be lost without a word.
          {"DeformableIcp_PlyHoldsMoreFacesThanItsHeaderDeclares",
           [=] {
             return run(icp, {curve("mesh_fixed.ply"), plyHoldingTwoFacesMore(false)});
           },
           Outcome::Unreadable,
           "declares 10 elements 'face' as its last, but 2 more lines of values follow them, from line 28"},
          {"DeformableIcp_BinaryPlyHoldsMoreFacesThanItsHeaderDeclares",
           [=] {
             return run(icp, {curve("mesh_fixed.ply"), plyHoldingTwoFacesMore(true)});
           },
           Outcome::Unreadable, "declares 10 elements 'face' as its last, but 26 bytes of data follow them"},
          {"DeformableIcp_PlyFaceNamingAMissingVertex",
           [=] {
             return run(icp, {curve("mesh_fixed.ply"), plyWithAFaceNamingVertex9()});
           },
           Outcome::Unreadable, "face 3 refers to vertex 9, but the file declares 8 vertices (0 to 7)"},
          {"MeshVolume_NaNVertex",
           [=] {
             return run(meshVolume, {nanVertex("nanv.ply", "mesh_moving.ply"), fixedExample()});
           },
           Outcome::Unreadable, "vertex 7 of the mesh 'nanv' lies at (nan, nan, nan) mm"},
          {"FitBoundingBox_NaNVertex",
           [=] { return run("Reg.FitBoundingBox", {nanVertex("nanv.ply", "mesh_moving.ply")}); }, Outcome::Unreadable,
           "vertex 7 of the mesh 'nanv' lies at (nan, nan, nan) mm"},
          {"MeshVolume_Example",
           [=] {
             return run(meshVolume, {phantomSurface("surface.ply"), fixedExample()});
           },
           Outcome::Succeeds, "mean edge strength at the vertices, final", "", expectOnTheBody},
          {"MeshVolume_AllZeroVolume",
           [=] {
             return run(meshVolume, {phantomSurface("surface.ply"), fixedFilled(0.0)});
           },
           Outcome::Fails, "The image has no edge to align the mesh with: it is constant (every finite voxel is 0)"},
          {"MeshVolume_ConstantVolume",
           [=] {
             return run(meshVolume, {phantomSurface("surface.ply"), fixedFilled(7.0)});
           },
           Outcome::Fails, "The image has no edge to align the mesh with: it is constant (every finite voxel is 7)"},
          {"MeshVolume_MeshOutsideTheVolume",
           [=] {
             return run(meshVolume, {phantomSurface("surface-away.ply", 500.0), fixedExample()});
           },
           Outcome::Fails,
           "The mesh does not overlap the image: its vertices span [444.9, 560.1] × [-50.85, 46.85] × [-46.96, 50.96] "
           "mm, the image [-80, 80] × [-80, 80] × [-72, 72] mm (world coordinates)"},
          {"MeshVolume_NaNVoxel",
           [=] {
             return run(meshVolume, {phantomSurface("surface.ply"), fixedWithNaN()});
           },
           Outcome::Succeeds, "mean edge strength at the vertices, final", "", expectOnTheBody},
          {"MeshVolume_MeshOnOneLine",
           [=] {
             return run(meshVolume, {meshOnALine(), fixedExample()});
           },
           Outcome::Unreadable,
           "The mesh's vertices (5) all lie on one line: mesh-to-volume registration needs three distinct points not "
           "all on one line"},
          {"MeshVolume_MeshAllOnePoint",
           [=] {
             return run(meshVolume, {collapsedMesh(), fixedExample()});
           },
           Outcome::Unreadable,
           "The mesh's vertices (86) all lie at one point (3, 4, 5): mesh-to-volume registration needs three distinct "
           "points not all on one line"},
          {"MeshVolume_EmptyFile",
           [=] {
             return run(meshVolume, {emptyPly(), fixedExample()});
           },
           Outcome::Unreadable, "empty.ply holds no vertices"},
          {"MeshVolume_CutVolume",
           [=] {
             return run(meshVolume,
                        {phantomSurface("surface.ply"), Inputs::get().cut("fixed-cut.nii", fixedWithNaN())});
           },
           Outcome::Unreadable, "fixed-cut.nii"},
      };
    }

    std::vector<Row> imageToolRows()
    {
      std::string const labels = "Reg.LabelOverlap";
      std::string const wholeOverlap = "Dice similarity coefficient (DSC) = 100 %, relative overlap 100 %, volumes: 1 "
                                       "= 33.9 cm³, 2 = 33.9 cm³, overlap = 33.9 cm³";
      return {
          {"RegistrationInit_Example",
           [=] {
             return run("Reg.RegistrationInit", {fixedExample(), movingExample()}, "--set mode=1");
           },
           Outcome::Succeeds, "moving.nii.gz pose: translation (mm) "},
          {"RegistrationInit_ConstantMovingImage",
           [=] {
             return run("Reg.RegistrationInit", {fixedExample(), fixedFilled(7.0)}, "--set mode=1");
           },
           Outcome::Succeeds, "fixed-7.nii pose: translation (mm) "},
          {"RegistrationInit_AllZeroMovingImage",
           [=] {
             return run("Reg.RegistrationInit", {fixedExample(), fixedFilled(0.0)}, "--set mode=1");
           },
           Outcome::Fails, ""},
          {"RegistrationInit_NaNVoxel",
           [=] {
             return run("Reg.RegistrationInit", {fixedExample(), fixedWithNaN()}, "--set mode=1");
           },
           Outcome::Succeeds, ""},
          {"RegistrationInit_CutFile",
           [=] {
             return run("Reg.RegistrationInit",
                        {fixedExample(), Inputs::get().cut("moving-cut.nii.gz", movingExample())});
           },
           Outcome::Unreadable, "moving-cut.nii.gz"},
          // Balls of 20 mm whose centres lie 10 mm apart share 63 % of their volume (π (4r + d) (2r − d)² / 12 of
          // 4/3 π r³), on these voxels 63.27 %.
          {"LabelOverlap_Example",
           [=] {
             return run(labels, {labelBall("ball-1.nii", 1, {0, 0, 0}), labelBall("ball-1-moved.nii", 1, {10, 0, 0})});
           },
           Outcome::Succeeds, "Dice similarity coefficient (DSC) = 63.27"},
          {"LabelOverlap_NoCommonLabel",
           [=] {
             return run(labels, {labelBall("ball-1.nii", 1, {0, 0, 0}), labelBall("ball-2.nii", 2, {0, 0, 0})});
           },
           Outcome::Succeeds, "Dice similarity coefficient (DSC) = 100 %"},
          {"LabelOverlap_NoOverlap",
           [=] {
             return run(labels,
                        {labelBall("ball-1.nii", 1, {0, 0, 0}), labelBall("ball-1-apart.nii", 1, {0, 0, 0}, 500.0)});
           },
           Outcome::Succeeds, "Dice similarity coefficient (DSC) = 0 %"},
          {"LabelOverlap_EmptyMaps",
           [=] {
             return run(labels, {labelBall("empty-1.nii", 0, {0, 0, 0}), labelBall("empty-2.nii", 0, {0, 0, 0})});
           },
           Outcome::Fails, "Both label maps are empty (no voxel is non-zero): there is no overlap to measure"},
          // NaN and infinite voxels of a float map are unlabelled: a ball on such a background overlaps the same
          // ball on 0 wholly (1808 voxels of 18.75 mm³), as map 1 or map 2.
          {"LabelOverlap_NaNBackgroundInMap1",
           [=] {
             return run(labels,
                        {labelBall("ball-1-nan.nii", 1, {0, 0, 0}, 0.0, kNaN), labelBall("ball-1.nii", 1, {0, 0, 0})});
           },
           Outcome::Succeeds, wholeOverlap},
          {"LabelOverlap_NaNBackgroundInMap2",
           [=] {
             return run(labels,
                        {labelBall("ball-1.nii", 1, {0, 0, 0}), labelBall("ball-1-nan.nii", 1, {0, 0, 0}, 0.0, kNaN)});
           },
           Outcome::Succeeds, wholeOverlap},
          {"LabelOverlap_InfiniteBackgroundInMap2",
           [=] {
             return run(labels,
                        {labelBall("ball-1.nii", 1, {0, 0, 0}), labelBall("ball-1-inf.nii", 1, {0, 0, 0}, 0.0, kInfinity)});
           },
           Outcome::Succeeds, wholeOverlap},
          {"LabelOverlap_MinusInfiniteBackgroundInMap1",
           [=] {
             return run(labels,
                        {labelBall("ball-1-minf.nii", 1, {0, 0, 0}, 0.0, -kInfinity), labelBall("ball-1.nii", 1, {0, 0, 0})});
           },
           Outcome::Succeeds, wholeOverlap},
          // The ball on a grid of 10 mm voxels against the ball on 2.5 mm voxels: either order gives one result, at
          // most 100 %.
          {"LabelOverlap_Map1OnACoarserGrid",
           [=]
           {
             return run(labels, {labelBallOnGrid("ball-1-coarse.nii", 1, {0, 0, 0}, {8, 8, 8}, {10, 10, 10}),
                                 labelBall("ball-1.nii", 1, {0, 0, 0})});
           },
           Outcome::Succeeds, "Dice similarity coefficient (DSC) = ", "",
           sameOverlapSwapped(labels, "ball-1.nii", "ball-1-coarse.nii", "overlap-swapped")},
          // Voxels of one volume but another shape (2.5 x 2.5 x 3 mm and 3 x 2.5 x 2.5 mm, as many of them): either
          // order counts the overlap on one grid.
          {"LabelOverlap_VoxelsOfOneVolumeAndAnotherShape",
           [=]
           {
             return run(labels, {labelBall("ball-1-shifted.nii", 1, {0, 0, 0}, 4.0),
                                 labelBallOnGrid("ball-1-across.nii", 1, {0, 0, 0}, {24, 32, 32}, {3.0, 2.5, 2.5})});
           },
           Outcome::Succeeds, "Dice similarity coefficient (DSC) = ", "",
           sameOverlapSwapped(labels, "ball-1-across.nii", "ball-1-shifted.nii", "overlap-across-swapped")},
          // Labels the GPU would read as 0 are refused rather than counted as unlabelled.
          {"LabelOverlap_LabelsBelowTheSmallestNormalFloat",
           [=]
           {
             return run(labels, {labelBall("ball-1.nii", 1, {0, 0, 0}),
                                 labelBallOnGrid("ball-tiny.nii", 1e-40, {0, 0, 0}, {32, 32, 24}, {2.5, 2.5, 3.0})});
           },
           Outcome::Fails, "Label map 2 has 1808 voxels of a magnitude below 1.17549e-38, the smallest normal float"},
          {"LabelOverlap_LabelsBeyondTheLargestFloat",
           [=]
           {
             return run(labels, {labelBall("ball-1.nii", 1, {0, 0, 0}),
                                 labelBallOnGrid("ball-huge.nii", 1e300, {0, 0, 0}, {32, 32, 24}, {2.5, 2.5, 3.0})});
           },
           Outcome::Fails,
           "Label map 2 has 1808 voxels of a magnitude above 3.40282e+38, the largest float, which the GPU reads as "
           "infinite, that is unlabelled (the first is 1e+300)"},
          {"ResetLinkedPose_Example",
           [=]
           {
             std::string const moved = examplePairImage("moving-posed.nii", "moving.nii.gz",
                                                        [](SharedImageSet& set) {
                                                          set.setMatrix(Pose::translation({5.0, -2.0, 1.0}));
                                                        });
             return run("Reg.ResetLinkedPose", {moved, fixedExample()});
           },
           Outcome::Succeeds, "fixed.nii.gz pose: translation (mm) -5.0000 2.0000 -1.0000"},
          {"ResetLinkedPose_FirstAtTheIdentity",
           [=] {
             return run("Reg.ResetLinkedPose", {movingExample(), fixedExample()});
           },
           Outcome::Unreadable, "the first one not at the identity pose"},
          {"FitBoundingBox_Example", [=] { return run("Reg.FitBoundingBox", {fixedExample()}); }, Outcome::Succeeds,
           ""},
          {"FitBoundingBox_AllZeroVolume", [=] { return run("Reg.FitBoundingBox", {fixedFilled(0.0)}); },
           Outcome::Fails, ""},
          {"FitBoundingBox_NaNVoxel", [=] { return run("Reg.FitBoundingBox", {fixedWithNaN()}); }, Outcome::Succeeds,
           ""},
          {"MIND_Example", [=] { return run("Reg.MINDDescriptor", {fixedExample()}); }, Outcome::Succeeds, "", "",
           finiteValuesIn("fixed_MIND.tvf")},
          {"MIND_NaNVoxel", [=] { return run("Reg.MINDDescriptor", {fixedWithNaN()}, "--verbose"); }, Outcome::Succeeds,
           "MIND descriptors left out 1 voxel that is not finite", "", finiteValuesIn("fixed-nan_MIND.tvf")},
          // MIND's patches are three-dimensional: a slice is refused before the run.
          {"MIND_2DImage", [=] { return run("Reg.MINDDescriptor", {planarImage()}); }, Outcome::Unreadable,
           "MIND descriptors need a 3-D image, not a 2-D one"},
          // A slice stored as a volume one voxel thick has no neighbours across it either.
          {"MIND_CoronalSliceOneVoxelThick", [=] { return run("Reg.MINDDescriptor", {thinVolume(1)}); },
           Outcome::Unreadable,
           "MIND descriptors need a 3-D image at least 2 voxels along every axis, not one of 24 x 1 x 16 voxels"},
          {"MIND_SagittalSliceOneVoxelThick", [=] { return run("Reg.MINDDescriptor", {thinVolume(0)}); },
           Outcome::Unreadable,
           "MIND descriptors need a 3-D image at least 2 voxels along every axis, not one of 1 x 20 x 16 voxels"},
          {"MIND_ConstantVolume", [=] { return run("Reg.MINDDescriptor", {fixedFilled(7.0)}); }, Outcome::Succeeds, "",
           "", finiteValuesIn("fixed-7_MIND.tvf")},
          // The descriptors do not depend on the values' scale: squares of 1e18 overflow single precision, those of
          // 1e-30 vanish in it.
          {"MIND_ValuesTimes1e18", [=] { return run("Reg.MINDDescriptor", {fixedTimes(1e18, "1e18")}); },
           Outcome::Succeeds, "", "", sameDescriptorsAsAtScale1("fixed-times-1e18_MIND.tvf")},
          {"MIND_ValuesTimes1e30", [=] { return run("Reg.MINDDescriptor", {fixedTimes(1e30, "1e30")}); },
           Outcome::Succeeds, "", "", sameDescriptorsAsAtScale1("fixed-times-1e30_MIND.tvf")},
          {"MIND_ValuesTimes1eMinus30", [=] { return run("Reg.MINDDescriptor", {fixedTimes(1e-30, "1e-30")}); },
           Outcome::Succeeds, "", "", sameDescriptorsAsAtScale1("fixed-times-1e-30_MIND.tvf")},
          // One outlying voxel changes the descriptors of its own neighbourhood only: the scale the distances are
          // computed at, and the clamp of their mean, follow the bulk of the values.
          {"MIND_OneVoxelOf1e4", [=] { return run("Reg.MINDDescriptor", {fixedWithOneVoxel(1e4, "1e4")}); },
           Outcome::Succeeds, "", "", sameDescriptorsAsAtScale1("fixed-voxel-1e4_MIND.tvf", Eigen::Vector3i(32, 32, 40))},
          {"MIND_OneVoxelOf1e30", [=] { return run("Reg.MINDDescriptor", {fixedWithOneVoxel(1e30, "1e30")}); },
           Outcome::Succeeds, "", "",
           sameDescriptorsAsAtScale1("fixed-voxel-1e30_MIND.tvf", Eigen::Vector3i(32, 32, 40))},
          // A block of outliers in the brain (0.46 % of its voxels) sets no scale for the rest of it.
          {"MIND_BlockOf1e6InTheBrain",
           [=] { return run("Reg.MINDDescriptor", {halfBrain("block-1e6", {40, 49, 40}, 1e6)}); },
           Outcome::Succeeds, "", "", sameBrainDescriptorsAwayFromTheBlock},
          {"DeformationVisualizer_Example", [=] { return run("Reg.DeformationVisualizer", {fixedExample()}); },
           Outcome::Succeeds, ""},
          {"DISAFeatures_Example", [=] { return run("ML.DISAFeatures", {fixedExample()}); }, Outcome::Succeeds, "", "",
           finiteValuesIn("fixed_DISA.tvf")},
          {"DISAFeatures_NaNVoxel", [=] { return run("ML.DISAFeatures", {fixedWithNaN()}); }, Outcome::Succeeds, "", "",
           finiteValuesIn("fixed-nan_DISA.tvf")},
          {"MachineLearningModel_Example",
           [=]
           {
             return run("ML.MachineLearningModel", {fixedExample()},
                        "--set configPath=CTMRUS-AbdominalRegistration/CT-AbdominalSegmentation-Float.yaml");
           },
           Outcome::Succeeds, "", "", finiteValuesIn("fixed_prediction.tvf")},
          {"MachineLearningModel_NaNVoxel",
           [=]
           {
             return run("ML.MachineLearningModel", {fixedWithNaN()},
                        "--set configPath=CTMRUS-AbdominalRegistration/CT-AbdominalSegmentation-Float.yaml");
           },
           Outcome::Succeeds, "", "",
           [](std::string const& outputFolder, CommandRun const& run)
           {
             // A voxel without a value has no class probabilities (one per class); its neighbours keep theirs.
             EXPECT_EQ(nonFiniteValues(outputFolder + "/fixed-nan_prediction.tvf"), 3) << run.output;
           }},
          {"MachineLearningModel_WithoutModel", [=] { return run("ML.MachineLearningModel", {fixedExample()}); },
           Outcome::Fails, "No model file is configured"},
          {"ImagewiseModel_Example",
           [=] { return run("ML.ImagewiseModel", {twoChannelExample()}, "--set configPath=ImagewiseCorrelation.xml"); },
           Outcome::Succeeds, ""},
          {"ImagewiseModel_OneChannelImage",
           [=] { return run("ML.ImagewiseModel", {fixedExample()}, "--set configPath=ImagewiseCorrelation.xml"); },
           Outcome::Fails, "The image has 1 channels; the model takes 2"},
          {"ImagewiseModel_WithoutModel", [=] { return run("ML.ImagewiseModel", {fixedExample()}); }, Outcome::Fails,
           "No model file is configured"},
          {"ImageFileReader_Example",
           [=] { return run("IO.ImageFile", {}, "--set location=" + quoted(fixedExample())); }, Outcome::Succeeds, ""},
          {"ImageFileReader_CutFile",
           [=]
           {
             return run("IO.ImageFile", {},
                        "--set location=" + quoted(Inputs::get().cut("moving-cut.nii.gz", movingExample())));
           },
           Outcome::Fails, "moving-cut.nii.gz"},
          {"DataFileReader_Example", [=] { return run("IO.TarvonixFile", {}, "--set location=" + quoted(rigid())); },
           Outcome::Succeeds, "output0.tvf"},
          {"DataFileReader_CutFile",
           [=] {
             return run("IO.TarvonixFile", {}, "--set location=" + quoted(Inputs::get().cut("rigid-cut.tvf", rigid())));
           },
           Outcome::Fails, "rigid-cut.tvf"},
      };
    }

    std::vector<Row> resultsRows()
    {
      std::string const apply = "Reg.ApplyRegistration";
      auto const pair = [] { return std::vector<std::string>{fixedExample(), movingExample()}; };
      std::string const refusedPose = "Reg.ApplyRegistration refused its settings: The pose of data 2 (hash ";
      // The example pair registered by a results file of this name that holds `pose`.
      auto const applying = [=](char const* file, char const* pose)
      { return [=] { return run(apply, pair(), "--config " + quoted(results(file, pose))); }; };
      return {
          {"ApplyRegistration_Example", applying("study.vqr", "4.5 -3 2.5 4 -3 6"), Outcome::Succeeds,
           "moving.nii.gz pose: translation (mm) 4.5000 -3.0000 2.5000"},
          {"ApplyRegistration_AnInputTheResultDoesNotHold",
           [=]
           {
             return run(apply, {fixedExample(), fixedWithNaN()},
                        "--config " + quoted(results("study.vqr", "4.5 -3 2.5 4 -3 6")));
           },
           Outcome::Fails, "An input matches no data of registration result \"pair\""},
          {"ApplyRegistration_PoseCutToTwoValues", applying("two-values.vqr", "4.5 -3"), Outcome::Refused,
           "has 2 values, where a pose has 6"},
          {"ApplyRegistration_TranslationOf1e300", applying("far.vqr", "1e300 0 0 0 0 0"), Outcome::Refused,
           "beyond the limit of 1e+07 mm per axis"},
          {"ApplyRegistration_RotationOf1e300Degrees", applying("spun.vqr", "0 0 0 1e300 0 0"), Outcome::Refused,
           "rotates by 1e+300 deg about x, beyond the limit of 1e+07 deg per angle"},
          {"ApplyRegistration_NaNPose", applying("nan.vqr", "nan 0 0 0 0 0"), Outcome::Refused,
           "holds a value that is not a finite number; the registration results are not read"},
          // Invertible in exact arithmetic, but no registration shrinks an image ten-thousandfold.
          {"ApplyRegistration_PoseShrinkingTenThousandfold",
           applying("shrink.vqr", "1e-4 0 0 0 0 1e-4 0 0 0 0 1e-4 0 0 0 0 1"), Outcome::Refused,
           "has a 3 x 3 part that scales by 0.0001 along some direction, outside the 0.001 to 1000 that a "
           "registration result keeps to"},
          {"ApplyRegistration_PoseCollapsingOneAxis", applying("collapse.vqr", "1 0 0 0 0 1 0 0 0 0 1e-13 0 0 0 0 1"),
           Outcome::Refused, "has a 3 x 3 part that scales by 1e-13 along some direction"},
          // A mirroring pose is said to be one, not shown as a rotation by 180 degrees.
          {"ApplyRegistration_ReflectionPose", applying("mirror.vqr", "-1 0 0 2 0 1 0 0 0 0 1 0 0 0 0 1"),
           Outcome::Succeeds,
           "moving.nii.gz pose: translation (mm) 2.0000 0.0000 0.0000, a reflection (its 3 x 3 part has the "
           "determinant -1.0000), which no rotation describes"},
          // Nor is a scaling one shown as a pose without rotation.
          {"ApplyRegistration_ScalingPose", applying("doubled.vqr", "2 0 0 0 0 2 0 0 0 0 2 0 0 0 0 1"),
           Outcome::Succeeds,
           "moving.nii.gz pose: translation (mm) 0.0000 0.0000 0.0000, a scaling or shear (its 3 x 3 part scales by "
           "2.0000 in every direction), which no rotation describes"},
          {"ApplyRegistration_ShearingPose", applying("sheared.vqr", "1 0.5 0 0 0 1 0 0 0 0 1 0 0 0 0 1"),
           Outcome::Succeeds,
           "a scaling or shear (its 3 x 3 part scales by 0.7808 to 1.2808 along its principal directions), which no "
           "rotation describes"},
          // A pose within the limits of a results file that throws a mesh 5000 km out beyond the coordinates any tool
          // takes: the run fails naming a vertex, and writes nothing.
          {"ApplyRegistration_PoseThrowingAMeshBeyondTheCoordinateLimit",
           [=]
           {
             std::string const mesh = smallSphere("ball-5000km.ply", 10.0, {5e6, 0, 0});
             return run(apply, {mesh}, "--config " + quoted(meshResult("ball-far.vqr", mesh, "-9e6 0 0 0 0 0")));
           },
           Outcome::Fails,
           "Registration result \"pair\" is not applied: with its pose, vertex 0 of the mesh 'ball-5000km' lies at "},
          {"ApplyRegistration_CutFile",
           [=]
           {
             return run(apply, pair(),
                        "--config " +
                            quoted(Inputs::get().cut("study-cut.vqr", results("study.vqr", "4.5 -3 2.5 4 -3 6"))));
           },
           Outcome::Unreadable, "study-cut.vqr"},
          {"RegistrationResults_Example",
           [=] {
             return run("Reg.RegistrationResults", {}, "--config " + quoted(results("study.vqr", "4.5 -3 2.5 4 -3 6")));
           },
           Outcome::Succeeds, ""},
          {"RegistrationResults_EditedFile",
           [=]
           { return run("Reg.RegistrationResults", {}, "--config " + quoted(results("two-values.vqr", "4.5 -3"))); },
           Outcome::Refused, "has 2 values, where a pose has 6"},
          {"RegistrationResultsReader_WithoutAWindow",
           [=] {
             return run("Reg.RegistrationResultsIo", {},
                        "--set location=" + quoted(results("study.vqr", "4.5 -3 2.5 4 -3 6")));
           },
           Outcome::Fails, "No main window found"},
      };
    }

    std::vector<Row> allRows()
    {
      std::vector<Row> rows;
      for (auto const& part : {sequenceRegistrationRows(), motionRows(), surfaceRows(), imageToolRows(), resultsRows()})
        rows.insert(rows.end(), part.begin(), part.end());
      return rows;
    }

    class DegenerateToolInputs : public ::testing::TestWithParam<Row>
    {
    protected:
      void SetUp() override
      {
        GL::ContextManager const& contexts = GL::ContextManager::get();
        if (!contexts.isAvailable())
          return Testing::reportMissingPart(contexts.unavailableReason());
        ASSERT_TRUE(Inputs::get().isValid());
      }
    };
  } // namespace

  TEST_P(DegenerateToolInputs, GivesItsResultOrFailsWithItsReason)
  {
    Row const& row = GetParam();
    if (!row.skipWhy.empty())
      GTEST_SKIP() << row.skipWhy;
    std::string const output = Inputs::get().path("out-" + row.name);
    CommandRun const result = tarvonix(row.command() + " --output " + quoted(output));
    int const expected = row.outcome == Outcome::Succeeds  ? 0
                         : row.outcome == Outcome::Fails   ? 1
                         : row.outcome == Outcome::Refused ? 2
                                                           : 3;
    EXPECT_EQ(result.exitCode, expected) << result.output;
    EXPECT_NE(result.output.find(row.said), std::string::npos) << "expected: " << row.said << "\n" << result.output;
    if (row.outcome != Outcome::Succeeds)
    {
      EXPECT_FALSE(std::filesystem::exists(output)) << "a run that fails writes nothing";
    }
    if (row.check && result.exitCode == expected)
      row.check(output, result);
  }

  INSTANTIATE_TEST_SUITE_P(Rows, DegenerateToolInputs, ::testing::ValuesIn(allRows()),
                           [](::testing::TestParamInfo<Row> const& info) { return info.param.name; });
} // namespace DegenerateToolInputsCommandTestFile
