// SPDX-License-Identifier: Apache-2.0
// DeformationGrid.frag: written together with the code that uses it.
