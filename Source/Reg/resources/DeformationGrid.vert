// SPDX-License-Identifier: Apache-2.0
// DeformationGrid.vert: written together with the code that uses it.
