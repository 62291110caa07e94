export { BackendApi } from './backend';
export {
  CloudApi,
  CLOUD_ERROR_KINDS,
  PartialTranscriptError,
  cloudErrorMessage,
  describeCloudFailure,
  normalizeCloudError,
  type CloudFailureDescription,
} from './cloud';
export { LocalSttApi } from './localStt';
export { UpdatesApi } from './updates';
export type * from './types';
