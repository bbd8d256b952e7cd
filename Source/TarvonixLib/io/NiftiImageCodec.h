// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/io/ImageFileContent.h"

#include <filesystem>
#include <string>

namespace Tarvonix
{
  enum class NiftiVersion
  {
    Automatic, ///< NIfTI-1 unless a dimension exceeds its 32767 limit, then NIfTI-2
    Nifti1,    ///< widest support; stores the pose and intensity scaling as 32-bit floats
    Nifti2,    ///< stores them as doubles, so poses survive to full precision
  };

  struct NiftiWriteOptions
  {
    NiftiVersion version = NiftiVersion::Automatic;
  };

  /// Reads and writes one 2-D or 3-D image with any number of channels as a single-file NIfTI-1 or
  /// NIfTI-2 file (".nii", or gzip-compressed ".nii.gz"), through the nifti library.
  ///
  /// Pose. NIfTI maps voxel index (i, j, k) to RAS world coordinates (x to the patient's right,
  /// y anterior, z superior) with a 4x4 affine A, taken from
  ///   1. the sform (srow_x/y/z) when sform_code > 0, else
  ///   2. the qform (quaternion, qoffset, pixdim and qfac) when qform_code > 0, else
  ///   3. diag(pixdim[1..3]) with origin 0;
  /// all three in the header's spatial unit, converted to millimetres. A file whose qform places the image
  /// elsewhere than its sform (by more than a hundredth of a voxel) is read with the sform and a warning
  /// saying so; one with both codes 0 is read by 3. with a warning that it states no orientation. Our world frame is LPS, as
  /// MetaImage and DICOM use, so the file's index-to-world map is P = F * A with F = diag(-1, -1, 1, 1).
  /// Our pixelToWorld = matrixToWorld * pixelToImage must equal P, hence matrixToWorld =
  /// P * imageToPixel and matrix = (P * imageToPixel)^-1 (see ImageFileContent). The spacing is the
  /// column norms of A; an sform with shear keeps its full affine in the matrix. A one-slice image
  /// whose third column is zero gets the unit normal of the first two. Writing inverts this:
  /// A = F * matrixToWorld * pixelToImage goes into the sform, and also into the qform when its
  /// direction columns are orthonormal (a quaternion cannot hold shear); both codes are
  /// NIFTI_XFORM_SCANNER_ANAT and the unit millimetres.
  ///
  /// Intensity. NIfTI gives value = stored * scl_slope + scl_inter; ours is value = stored / scale -
  /// shift, so scale = 1 / slope and shift = -inter. A slope of 0 means no scaling, intercept
  /// ignored, as the format defines it (the nifti library drops such an intercept when it writes);
  /// identity scaling is written so.
  ///
  /// A single slice is written with dim[0] = 2, more slices with 3, several channels with 5.
  ///
  /// Pixel types: INT8, UINT8, INT16, UINT16, INT32, UINT32, FLOAT32 and FLOAT64 map to our types;
  /// RGB24 and RGBA32 read as 3 and 4 channels of unsigned bytes. Channels are the fifth dimension
  /// (dim[5], written with intent VECTOR); a series along dim[4] is refused, as are other types.
  /// Half float has no NIfTI type: it is written as FLOAT32, so reading never yields half.
  ///
  /// Any defect (missing file, wrong name, malformed header, unsupported type, short data) gives an
  /// error naming the file and the defect, never partial data.
  class TARVONIX_LIB_EXPORT NiftiImageCodec
  {
  public:
    using Result = ImageFileReadResult;
    using WriteOptions = NiftiWriteOptions;

    /// Whether the file name ends in ".nii" or ".nii.gz".
    static bool handlesFile(std::filesystem::path const& file);

    static Result read(std::filesystem::path const& file);

    /// Writes the content (gzip-compressed for ".nii.gz"); on failure returns false, leaves no file
    /// behind, and puts the reason into `error` (or logs it when `error` is null).
    static bool write(ImageFileContent const& content, std::filesystem::path const& file, std::string* error = nullptr,
                      WriteOptions const& options = {});
  };
} // namespace Tarvonix
