// SPDX-License-Identifier: Apache-2.0
// DescriptorsRegistrationFeatureImportanceWeight.cl: written together with the code that uses it.
