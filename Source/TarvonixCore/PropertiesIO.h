// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include "TarvonixCore/Properties.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

/// Reading and writing Properties trees as XML.
///
/// File format (version 1). The root element is the root block; blocks nest as <block> elements and
/// parameters are <param> elements with every datum in an attribute, so that white space and line
/// breaks of texts survive exactly (the XML writer escapes them as character references):
///
///   <?xml version="1.0" encoding="UTF-8"?>
///   <!--Tarvonix Registration Results file-->
///   <properties formatVersion="1">
///     <param name="workspaceVersion" type="int" value="36" />
///     <block name="Algorithms">
///       <block name="Reg.RegistrationResults" attributes="collapsible: false">
///         <param name="maxIter" type="int" value="200" default="200" attributes="label: Maximum iterations, min: 0" />
///         <param name="pose" type="doubleList" value="1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1" />
///         <param name="mode" type="enum" value="2" attributes="values: 'Rigid, Affine, Both'" />
///         <param name="names" type="stringList" value="'a', 'it''s'" />
///         <block name="Entry" />
///         <block name="Entry" />
///       </block>
///     </block>
///   </properties>
///
/// - <properties>: the root block; optional "name" and "attributes" (the root block's own), and
///   "formatVersion" (1; a reader accepts a missing one as 1).
/// - <param>: "name" (the key), "type" (PropertiesDetail::typeName: bool, int, uint, int64, uint64, double,
///   string, enum, choice, path, vec2d, vec3d, vec4d, vec2i, vec3i, vec4i, mat3d, mat4d, vecXd, doubleList,
///   intList, stringList, vec3dList; a missing type reads as string), "value" (the canonical text of
///   PropertiesDetail::toText: doubles in shortest round-trip form incl. nan, inf and -0, matrices row by
///   row), optional "default" (same form) and optional "attributes" (the attribute text).
/// - <block>: "name" and optional "attributes"; its children are again <param> and <block>.
/// Parameters are written before sub-blocks; a reader accepts them in any order. The header text, when
/// given, is an XML comment before the root element. Texts must not contain NUL characters.
/// A reader refuses blocks nested deeper than 200 levels.
namespace Tarvonix::PropertiesIO
{
  /// Layout of the written XML.
  enum Format : int
  {
    Indented = 0, ///< one element per line, indented by two blanks
    Compact = 1,  ///< everything on one line
  };

  /// A tree read from XML, or why none could be read.
  struct ReadResult
  {
    std::unique_ptr<Properties> properties; ///< null when the text or file could not be read
    /// Empty on success; otherwise the defect in words: "line 5: Start-end tags mismatch", "the file does not
    /// exist", "it is a folder", "the file cannot be opened: Permission denied".
    std::string error;
    /// What the reader read anyway but the caller should tell: "the newer format version 2; reading it anyway".
    std::string warning;
  };

  /// The XML text of a tree. `header` becomes a comment before the root element ("--" in it is
  /// written as "- -", which XML comments cannot hold).
  TARVONIX_CORE_EXPORT std::string toXMLString(Properties const& properties, int format = Indented,
                                               std::string_view header = {});
  /// Reads a tree from XML text; nothing when the text is not a well-formed tree of this format, with a
  /// warning (category "Core.PropertiesIO") naming `sourceName`, the line and the defect.
  TARVONIX_CORE_EXPORT std::unique_ptr<Properties> fromXMLString(std::string_view xml,
                                                                 std::string_view sourceName = "XML text");

  /// Reads a tree from XML text without logging: the tree, or the defect with its line.
  TARVONIX_CORE_EXPORT ReadResult readXMLString(std::string_view xml);

  /// Writes a tree to a file (replacing it); false with a warning naming the system's reason when the file cannot be
  /// written.
  TARVONIX_CORE_EXPORT bool saveToXML(Properties const& properties, std::filesystem::path const& file,
                                      int format = Indented, std::string_view header = {});
  /// Reads a tree from a file; nothing when the file cannot be read or is malformed, with a warning
  /// naming the file and the defect.
  TARVONIX_CORE_EXPORT std::unique_ptr<Properties> loadFromXML(std::filesystem::path const& file);
  /// Reads a tree from a file without logging: the tree, or why the file could not be read (missing, a folder,
  /// not readable, malformed with the line of the defect), for callers that report the reason themselves.
  TARVONIX_CORE_EXPORT ReadResult readXMLFile(std::filesystem::path const& file);
} // namespace Tarvonix::PropertiesIO
