// SPDX-License-Identifier: Apache-2.0
// DescriptorsRegistrationWeight.frag: written together with the code that uses it.
