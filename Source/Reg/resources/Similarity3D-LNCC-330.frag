// SPDX-License-Identifier: Apache-2.0
// Similarity3D-LNCC-330.frag: written together with the code that uses it.
