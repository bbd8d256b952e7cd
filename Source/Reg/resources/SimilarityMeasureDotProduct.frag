// SPDX-License-Identifier: Apache-2.0
// SimilarityMeasureDotProduct.frag: written together with the code that uses it.
