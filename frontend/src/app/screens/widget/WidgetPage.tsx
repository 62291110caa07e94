// The floating widget: a mirror of the main window's recording and of
// Tavrel's two newest ideas, with a record/stop button that only asks the
// main window to toggle. It keeps no state of its own beyond what arrives;
// every failure leaves the last values in place and shows nothing.

import { useEffect, useMemo, useState } from 'preact/hooks';
import { MirrorApi, type CoachSuggestionMirror, type RecordingMirror } from '../../../lib/api/mirror';
import { SystemApi } from '../../../lib/api/system';
import { emitEvent, subscribeEvent, type Unsubscribe } from '../../../lib/bridge';
import { t } from '../../../lib/i18n';
import { ConnectionStatus } from '../../../ui/ConnectionStatus';
import { Icon } from '../../../ui/Icon';
import { pageModifierLabel } from '../../../ui/keys';
import {
  HEIGHT_PLAIN,
  HEIGHT_WITH_IDEAS,
  IDLE_MIRROR,
  ideaCards,
  MAX_CARDS,
  statusKey,
  WIDGET_WIDTH,
  widgetTimer,
} from './ideas';
import './widget.css';

const ignore = () => {};

const NO_DRAG = 'button, input, textarea, [data-no-drag]';

function onPointerDown(event: PointerEvent): void {
  if (event.button !== 0) return;
  const target = event.target instanceof Element ? event.target : null;
  if (target?.closest(NO_DRAG)) return;
  SystemApi.windowStartDrag().catch((error: unknown) => console.warn('[widget] startDragging failed:', error));
}

/** Events subscribed for the page's life; a failed subscription is silent. */
function useEvents(handlers: Record<string, (payload: unknown) => void>): void {
  useEffect(() => {
    let live = true;
    const offs: Unsubscribe[] = [];
    for (const [name, handler] of Object.entries(handlers)) {
      subscribeEvent(name, handler).then(
        (off) => (live ? offs.push(off) : off()),
        ignore,
      );
    }
    return () => {
      live = false;
      for (const off of offs) off();
    };
    // The handlers only set state, so the first ones serve for good.
  }, []);
}

function isMirror(value: unknown): value is RecordingMirror {
  return typeof value === 'object' && value !== null && typeof (value as RecordingMirror).isRecording === 'boolean';
}

function firstSuggestions(value: unknown): CoachSuggestionMirror[] {
  return Array.isArray(value) ? (value.slice(0, MAX_CARDS) as CoachSuggestionMirror[]) : [];
}

export function WidgetPage() {
  const [state, setState] = useState<RecordingMirror>(IDLE_MIRROR);
  const [suggestions, setSuggestions] = useState<CoachSuggestionMirror[]>([]);

  useEvents({
    'recording:mirror': (payload) => {
      if (isMirror(payload)) setState(payload);
    },
    'coach:mirror': (payload) => setSuggestions(firstSuggestions(payload)),
    'window:focus': (payload) => {
      const focus = payload as { label?: string; focused?: boolean } | null;
      if (focus?.label === 'widget' && focus.focused === true) refresh();
    },
  });

  function refresh(): void {
    MirrorApi.getCoachSuggestions().then((list) => setSuggestions(firstSuggestions(list)), ignore);
    MirrorApi.getRecordingState().then((mirror) => {
      if (isMirror(mirror)) setState(mirror);
    }, ignore);
  }

  useEffect(() => {
    refresh();
    window.addEventListener('focus', refresh);
    document.addEventListener('pointerdown', onPointerDown, true);
    return () => {
      window.removeEventListener('focus', refresh);
      document.removeEventListener('pointerdown', onPointerDown, true);
    };
  }, []);

  const cards = useMemo(() => ideaCards(suggestions), [suggestions]);
  const hasIdeas = cards.length > 0;
  useEffect(() => {
    SystemApi.windowSetSize(WIDGET_WIDTH, hasIdeas ? HEIGHT_WITH_IDEAS : HEIGHT_PLAIN).catch(ignore);
  }, [hasIdeas]);

  const recording = state.isRecording;
  const openApp = async () => {
    try {
      await SystemApi.windowShow('main');
      await SystemApi.windowFocus('main');
    } catch (error) {
      console.error('[widget] could not bring the main window forward:', error);
    }
    SystemApi.windowHide().catch((error: unknown) => console.error('[widget] could not hide itself:', error));
  };

  return (
    <div class="widget" data-testid="widget-root" data-recording={recording} data-ideas={hasIdeas}>
      <header class="widget__head">
        <span class="widget__brand">
          <span class="widget__dot" aria-hidden="true" />
          sonvale
        </span>
        <ConnectionStatus />
        <button
          type="button"
          class="widget__close"
          data-no-drag=""
          aria-label={t('widget.close')}
          onClick={() => SystemApi.windowHide().catch(ignore)}
        >
          <Icon name="close" size={14} />
        </button>
      </header>

      <div class="widget__body">
        <button
          type="button"
          class="widget__record"
          data-no-drag=""
          data-recording={recording}
          aria-label={t(recording ? 'widget.stop' : 'widget.record')}
          onClick={() => emitEvent('global-record-toggle').catch(ignore)}
        >
          <Icon key={recording ? 'stop' : 'mic'} name={recording ? 'stop' : 'mic'} size={20} class="widget__record-icon" />
        </button>
        <div>
          <div class="widget__timer" data-testid="widget-timer">
            {widgetTimer(state.duration)}
          </div>
          <div class="widget__status" data-testid="widget-status">
            {t(statusKey(state))}
          </div>
        </div>
      </div>

      {hasIdeas && (
        <section class="widget__ideas" aria-label={t('widget.latestIdeas')}>
          <h2 class="widget__ideas-title">
            <Icon name="sparkles" size={12} />
            {t('widget.latestIdeas')}
          </h2>
          <div class="widget__cards">
            {cards.map((card) => (
              <ul key={card.id} class="widget__card" data-streaming={card.streaming}>
                {card.bullets.map((bullet, index) => (
                  <li key={index} style={{ animationDelay: `${index * 0.04}s` }}>
                    {bullet}
                  </li>
                ))}
              </ul>
            ))}
          </div>
        </section>
      )}

      <footer class="widget__foot">
        <span class="widget__hint">{pageModifierLabel()}+Shift+R</span>
        <button type="button" class="widget__open" data-no-drag="" onClick={() => void openApp()}>
          {t('widget.openApp')}
          <Icon name="chevronUp" size={12} />
        </button>
      </footer>
    </div>
  );
}
