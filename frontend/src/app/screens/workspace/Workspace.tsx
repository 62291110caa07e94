// The main window's working area: the library sidebar, the content of the
// current view (live recording, a stored recording, the ready view, the wikis
// screen or the consultation setup) and Tavrel's column at the width the user
// chose. The regions come ready-made from the main window; the workspace only
// decides which of them shows and how wide the column is.

import type { ReadonlySignal } from '@preact/signals';
import type { ComponentChildren } from 'preact';
import { useRef } from 'preact/hooks';
import { t } from '../../../lib/i18n';
import { ClockText } from '../../../ui/ClockText';
import { meetingContent, PANEL_MIN, type WorkspaceView } from './layout';
import { formatClockMmss } from '../../../lib/clock';
import { usePanelWidth } from './usePanelWidth';
import './workspace.css';

export type CopilotPanelState = 'hidden' | 'open' | 'collapsed';

export interface WorkspaceProps {
  view: WorkspaceView;
  recording: { isRecording: boolean; isPaused: boolean };
  /** The running recording's seconds. */
  elapsed: ReadonlySignal<number>;
  /** Id of the recording shown for playback, or null. */
  selectedId: string | null;
  /** Name of the wiki in force for the running recording, or null. */
  activeWikiName: string | null;
  /** Clears the selection, back to the running recording. */
  onBackToLive: () => void;

  /** The library sidebar. */
  sidebar?: ComponentChildren;
  /** The live recording view; kept mounted for the whole recording. */
  liveView?: ComponentChildren;
  /** The wikis screen, shown in the "knowledge" view. */
  knowledgeView?: ComponentChildren;
  /** The consultation setup, shown in the "consultation" view while idle with nothing selected. */
  consultationView?: ComponentChildren;
  /** The selected recording's view (the caller keys it by recording id). */
  playbackView?: ComponentChildren;
  /** What shows with nothing selected and nothing recording. */
  readyView?: ComponentChildren;
  /** Tavrel's panel and its state. */
  copilotPanel?: ComponentChildren;
  copilotPanelState: CopilotPanelState;
  /** The footer dock. */
  dock?: ComponentChildren;
}

export function Workspace(props: WorkspaceProps) {
  const area = useRef<HTMLDivElement>(null);
  const { view, recording } = props;
  const panelShown = view !== 'knowledge' && props.copilotPanelState !== 'hidden';
  const panelOpen = panelShown && props.copilotPanelState === 'open';
  const panel = usePanelWidth(area, panelOpen);

  const content = meetingContent(recording.isRecording, props.selectedId !== null);
  const showKnowledge = view === 'knowledge';
  const showConsultation = view === 'consultation' && !recording.isRecording && props.selectedId === null;
  const showLive = content === 'recording' && !showKnowledge;
  const liveBar = recording.isRecording && props.selectedId !== null && !showKnowledge;

  let body: ComponentChildren = null;
  if (showKnowledge) body = props.knowledgeView;
  else if (showConsultation) body = props.consultationView;
  else if (content === 'playback') body = props.playbackView;
  else if (content === 'empty') body = props.readyView;

  return (
    <div class="workspace-layout" data-testid="workspace">
      <div class="workspace-layout__row">
        {props.sidebar !== undefined && <div class="workspace-layout__sidebar">{props.sidebar}</div>}
        <div
          ref={area}
          class="workspace"
          data-view={view}
          data-content={content}
          data-resizing={panel.resizing ? 'true' : undefined}
        >
          <div class="workspace__content">
            {liveBar && (
              <div class="workspace__live-bar" role="status" aria-label={t('ws.liveBarAria')} data-testid="live-bar">
                <span class="workspace__live-dot" data-paused={recording.isPaused} aria-hidden="true" />
                <span>
                  {t(recording.isPaused ? 'ws.recordingPaused' : 'ws.recording')} · <ClockText seconds={props.elapsed} format={formatClockMmss} />{' '}
                  {t('ws.activeBaseInline', { name: props.activeWikiName ?? t('recv.noBase') })}
                </span>
                <button type="button" class="button button--small" onClick={props.onBackToLive}>
                  {t('ws.backToLive')}
                </button>
              </div>
            )}
            {recording.isRecording && props.liveView !== undefined && (
              <div class="workspace__region" hidden={!showLive} data-region="live">
                {props.liveView}
              </div>
            )}
            {body !== null && body !== undefined && (
              <div class="workspace__region" data-region={showKnowledge ? 'knowledge' : showConsultation ? 'consultation' : content}>
                {body}
              </div>
            )}
          </div>
          {panelOpen && (
            <div
              class="workspace__handle"
              role="separator"
              tabIndex={0}
              aria-orientation="vertical"
              aria-label={t('ws.resizeAria')}
              aria-valuemin={PANEL_MIN}
              aria-valuemax={panel.max}
              aria-valuenow={panel.width}
              data-testid="panel-handle"
              {...panel.handle}
            />
          )}
          {panelShown && (
            <aside
              class="workspace__panel"
              data-state={props.copilotPanelState}
              style={panelOpen ? { width: `${panel.width}px` } : undefined}
              data-testid="copilot-column"
            >
              {props.copilotPanel}
            </aside>
          )}
        </div>
      </div>
      {props.dock}
    </div>
  );
}
