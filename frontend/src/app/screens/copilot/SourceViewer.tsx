// The sources an answer consulted, grouped by document, in a modal above
// everything else. The close button has the focus on open and the focus goes
// back to the opener on close; Escape and Tab act only while this dialog is
// the topmost one. Passages are shown as text.

import { useId, useLayoutEffect, useRef } from 'preact/hooks';
import { groupSources, fileCount } from '../../../lib/copilot/format';
import type { RagSearchResult } from '../../../lib/copilot/types';
import { useI18n } from '../../../lib/i18n';
import { cycleFocus } from '../../../ui/focusTrap';
import { Icon } from '../../../ui/Icon';

const FOCUSABLE =
  'button:not(:disabled), a[href], input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

export interface SourceViewerProps {
  sources: readonly RagSearchResult[];
  /** Position in `sources` of the source to show first. */
  selected: number;
  onClose: () => void;
}

export function SourceViewer({ sources, selected, onClose }: SourceViewerProps) {
  const { t, tp } = useI18n();
  const dialog = useRef<HTMLDivElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const groups = groupSources(sources);

  useLayoutEffect(() => {
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    closeButton.current?.focus();
    const target = dialog.current?.querySelector<HTMLElement>(`[data-source-index="${selected}"]`);
    const body = dialog.current?.querySelector<HTMLElement>('.source-viewer__body');
    // The body is the offset parent of its sources.
    if (target && body) body.scrollTop = target.offsetTop;

    const topmost = () => {
      const layers = document.querySelectorAll('[aria-modal="true"]');
      return layers[layers.length - 1] === dialog.current;
    };
    const onKey = (event: KeyboardEvent) => {
      if (!dialog.current || !topmost()) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        closeRef.current();
        return;
      }
      if (event.key === 'Tab') cycleFocus(dialog.current, event, FOCUSABLE);
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      if (previous?.isConnected) previous.focus();
    };
  }, []);

  const files = tp('resp.files', fileCount(sources));
  return (
    <div class="modal-overlay">
      <button type="button" class="source-viewer__backdrop" aria-label={t('resp.closeSources')} tabIndex={-1} onClick={onClose} />
      <div ref={dialog} class="source-viewer" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <header class="source-viewer__head">
          <div>
            <h2 id={titleId} class="source-viewer__title">
              {t('resp.sourcesTitle')}
            </h2>
            <p class="source-viewer__summary">{tp('resp.fragmentsOf', sources.length, { files })}</p>
          </div>
          <button ref={closeButton} type="button" class="coach-chip" aria-label={t('resp.close')} title={t('resp.close')} onClick={onClose}>
            <Icon name="close" />
          </button>
        </header>
        <div class="source-viewer__body">
          {groups.map((group) => (
            <section key={group.key} class="source-viewer__group">
              <h3 class="source-viewer__doc">{group.title || group.fileName}</h3>
              <p class="source-viewer__file">{group.fileName}</p>
              {group.entries.map(({ index, source }) => (
                <article key={index} class="source-viewer__source" data-source-index={index} data-selected={index === selected || undefined}>
                  <h4 class="source-viewer__section">
                    {typeof source.chunkIndex === 'number'
                      ? t('resp.sectionN', { n: source.chunkIndex + 1 })
                      : t('resp.fragmentConsulted')}
                  </h4>
                  <pre class="source-viewer__text">{source.text}</pre>
                </article>
              ))}
            </section>
          ))}
        </div>
      </div>
    </div>
  );
}
