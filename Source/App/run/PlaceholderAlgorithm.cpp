// SPDX-License-Identifier: Apache-2.0
#include "App/run/PlaceholderAlgorithm.h"

#include "App/settings/KeyPaths.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixLib/algorithms/Algorithm.h"

namespace Tarvonix::App
{
  PlaceholderAlgorithm::PlaceholderAlgorithm(AlgorithmFactory::Descriptor const& descriptor,
                                             ParsedCommandLine const& line)
  {
    // What the settings make the algorithm log is shown once, for the placeholders whose outcome is told.
    std::vector<Log::Record> logged;
    auto const takesSettings = [&](Algorithm& algorithm)
    {
      Log::ScopedCapture const capture;
      AlgorithmSettings settings(algorithm, descriptor.id);
      CommandError error = settings.apply(line);
      bool const taken = error.message.empty();
      // The first refusal is the one to tell: it is on the plainest placeholders.
      if (taken || m_error.message.empty())
      {
        m_warnings = settings.warnings();
        m_userKeys = settings.userKeys();
        logged = capture.sink().records();
      }
      if (taken)
        m_error = {};
      else if (m_error.message.empty())
        m_error = std::move(error);
      return taken;
    };
    ParameterHelp::Created created = m_placeholders.create(descriptor, takesSettings);
    for (Log::Record const& record : logged)
      Log::log(record.level, record.category, record.message);
    m_algorithm = std::move(created.algorithm);
    m_inputCount = created.inputCount;
    if (!m_algorithm || m_inputCount == 0)
      return;

    // The twin, silent: what it logs and warns of, the algorithm did already.
    Log::ScopedCapture const muted;
    ParameterHelp::Created const twin =
        m_otherPlaceholders.create(descriptor, [&](Algorithm& algorithm)
                                   { return AlgorithmSettings(algorithm, descriptor.id).apply(line).message.empty(); });
    if (!twin.algorithm || twin.list != created.list)
      return;
    Properties tree;
    m_algorithm->configuration(&tree);
    Properties other;
    twin.algorithm->configuration(&other);
    m_fromInputs = differences(tree, other);
  }

  PlaceholderAlgorithm::~PlaceholderAlgorithm() = default;

  std::set<std::string> PlaceholderAlgorithm::differences(Properties const& a, Properties const& b)
  {
    std::set<std::string> paths = KeyPaths::of(a);
    paths.merge(KeyPaths::of(b));
    std::erase_if(paths, [&](std::string const& path)
                  { return KeyPaths::valueText(a, path) == KeyPaths::valueText(b, path); });
    return paths;
  }
} // namespace Tarvonix::App
