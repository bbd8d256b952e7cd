// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/algorithms/AlgorithmFactory.h"
#include "TarvonixLib/algorithms/FactoryRegistry.h"
#include "TarvonixLib/algorithms/IoAlgorithm.h"
#include "TarvonixLib/data/DataSourceComponent.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/processing/HostIoAlgorithmFactory.h"

#include <QStringList>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>

namespace Tarvonix::Testing
{
  /// A small float volume whose pixels depend on `seed`, named `name`, without a source record.
  inline std::unique_ptr<SharedImageSet> resultsImage(int seed, std::string const& name = "image")
  {
    auto pixels = TypedImage<float>::create(6, 5, 4);
    pixels->setSpacing({1.0, 1.5, 2.0}, true);
    float* values = static_cast<float*>(pixels->data());
    for (int i = 0; i < 6 * 5 * 4; ++i)
      values[i] = static_cast<float>((i * 7 + seed * 13) % 23);
    auto set = std::make_unique<SharedImageSet>(std::move(pixels));
    set->setName(name);
    return set;
  }

  /// Counts every file the test readers read, across instances.
  inline std::atomic<int>& readCount()
  {
    static std::atomic<int> count{0};
    return count;
  }

  /// A reader of the host's image files that counts its reads.
  class CountingReader : public IoAlgorithm
  {
  public:
    static bool createCompatible(DataList const& data, Algorithm** out)
    {
      if (!data.empty())
        return false;
      if (out)
        *out = new CountingReader();
      return true;
    }
    std::vector<std::string> supportedFileExtensions() const override { return {"tvf", "nii", "nii.gz"}; }
    void compute() override
    {
      ++readCount();
      ImageFiles::ReadResult read = ImageFiles::read(location());
      if (read.data)
        m_output.add(std::move(read.data));
      setStatus(read.error.empty() ? Success : Error);
    }
    OwningDataList takeOutput() override { return std::move(m_output); }

  private:
    OwningDataList m_output;
  };

  /// An IO algorithm that writes: never to be used for reading.
  class TestWriter : public CountingReader
  {
  public:
    static bool createCompatible(DataList const&, Algorithm** out)
    {
      if (out)
        *out = new TestWriter();
      return true;
    }
    int ioMode() const override { return Write; }
  };

  /// Registers "Test.CountingReader" and "Test.Writer" (and the host's readers) for its lifetime.
  class TestReaders
  {
  public:
    TestReaders()
    {
      HostIoAlgorithmFactory::registerWithHost();
      auto factory = std::make_unique<AlgorithmFactory>("Test");
      factory->registerAlgorithm<CountingReader>("CountingReader", "IO;Counting Reader");
      factory->registerAlgorithm<TestWriter>("Writer", "IO;Writer");
      FactoryRegistry::get().addFactories(this, std::move(factory), nullptr);
      readCount() = 0;
    }
    ~TestReaders()
    {
      FactoryRegistry::get().removeFactoriesOf(this);
      HostIoAlgorithmFactory::unregisterFromHost();
    }
    TestReaders(TestReaders const&) = delete;
    TestReaders& operator=(TestReaders const&) = delete;
  };

  /// Gives the set a source record naming `path` as written and `reader`.
  inline void addSource(SharedImageSet& set, std::string const& path, std::string const& reader)
  {
    auto& sources = set.components().getOrCreate<DataSourceComponent>();
    sources.clear();
    DataSourceComponent::DataSourceInfo info;
    info.path = path;
    info.readerName = reader;
    sources.addSource(info);
  }

  /// Writes the set to `path` and gives it a source record naming `reader`.
  inline void storeWithSource(SharedImageSet& set, std::string const& path, std::string const& reader)
  {
    ImageFiles::write(set, path);
    addSource(set, path, reader);
  }
} // namespace Tarvonix::Testing

QT_BEGIN_NAMESPACE
/// Readable failures of comparisons of text lists.
inline void PrintTo(QStringList const& list, std::ostream* out)
{
  *out << '"' << list.join("\", \"").toStdString() << '"';
}
QT_END_NAMESPACE
