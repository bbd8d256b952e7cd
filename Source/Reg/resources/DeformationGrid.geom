// SPDX-License-Identifier: Apache-2.0
// DeformationGrid.geom: written together with the code that uses it.
