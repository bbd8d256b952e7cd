// SPDX-License-Identifier: Apache-2.0
// Similarity-NGF.frag: written together with the code that uses it.
