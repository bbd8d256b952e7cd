// SPDX-License-Identifier: Apache-2.0
// Similarity-MI.comp: written together with the code that uses it.
