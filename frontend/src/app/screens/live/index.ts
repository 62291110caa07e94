export { CreditBanner, CreditPill, PackPicker } from './CreditSurfaces';
export { attachLive, LiveRecordingPanel } from './LiveRecordingPanel';
export { LiveRecordingView, type ActiveBase, type LiveRecordingViewProps } from './LiveRecordingView';
export { LiveSpectrum } from './LiveSpectrum';
