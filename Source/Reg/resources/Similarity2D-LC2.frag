// SPDX-License-Identifier: Apache-2.0
// Similarity2D-LC2.frag: written together with the code that uses it.
