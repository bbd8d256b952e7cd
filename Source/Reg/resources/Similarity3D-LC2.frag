// SPDX-License-Identifier: Apache-2.0
// Similarity3D-LC2.frag: written together with the code that uses it.
