// SPDX-License-Identifier: Apache-2.0
// FeatureMapsRegistration.cl: written together with the code that uses it.
