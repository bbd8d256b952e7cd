// SPDX-License-Identifier: Apache-2.0
// GenerateSMLearningData.frag: written together with the code that uses it.
