// The model browser: the runtime's online model library ranked for this
// machine, with a machine line, a search, a VRAM override, a fits filter,
// three recommendations and a free tag field. A pick only reports a model
// tag to the panel; nothing is downloaded here.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { EngineApi, type RankedRegistryEntry, type SystemInfo } from '../../../lib/api/engine';
import { errorDetailText } from '../../../lib/errors';
import { t } from '../../../lib/i18n';
import { Icon } from '../../../ui/Icon';
import {
  RECOMMENDATION_LABELS,
  chipLabel,
  chipPick,
  filterRegistry,
  formatMb,
  isActiveEntry,
  libraryHost,
  parseVramOverride,
  recommendationPick,
  recommendations,
  tagTooltip,
  verdictWord,
} from './engineLogic';

export interface ModelBrowserProps {
  /** The preferred model (or the default) as the panel shows it. */
  preferredModel: string;
  /** The model library's base address; asked of the engine when not given. */
  libraryBase?: string | null;
  onPick: (model: string) => void;
  onClose: () => void;
}

/** Typing waits this long before the search or the override applies. */
export const APPLY_DELAY_MS = 500;

function useApplied<T>(value: T): T {
  const [applied, setApplied] = useState(value);
  useEffect(() => {
    const timer = setTimeout(() => setApplied(value), APPLY_DELAY_MS);
    return () => clearTimeout(timer);
  }, [value]);
  return applied;
}

export function ModelBrowser({ preferredModel, libraryBase, onPick, onClose }: ModelBrowserProps) {
  const [entries, setEntries] = useState<readonly RankedRegistryEntry[]>([]);
  const [machine, setMachine] = useState<SystemInfo | null>(null);
  const [vramText, setVramText] = useState('');
  const [search, setSearch] = useState('');
  const [freeTag, setFreeTag] = useState('');
  const [loading, setLoading] = useState(true);
  const [refreshing, setRefreshing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [onlyFits, setOnlyFits] = useState(true);
  const appliedSearch = useApplied(search);
  const override = parseVramOverride(vramText);
  const appliedOverride = useApplied(override);
  const dialog = useRef<HTMLDivElement>(null);
  const mounted = useRef(true);
  const loadNumber = useRef(0);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const [base, setBase] = useState<string | null>(libraryBase ?? null);
  const host = libraryHost(base);

  useEffect(() => {
    if (libraryBase !== undefined) return;
    EngineApi.engineLibraryBase().then(
      (value) => {
        if (mounted.current && typeof value === 'string') setBase(value);
      },
      (failure: unknown) => console.warn('[engine] engine_library_base failed:', errorDetailText(failure)),
    );
  }, [libraryBase]);

  useLayoutEffect(() => {
    mounted.current = true;
    dialog.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      closeRef.current();
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      mounted.current = false;
      window.removeEventListener('keydown', onKey, true);
    };
  }, []);

  const load = async (force: boolean) => {
    const number = ++loadNumber.current;
    setLoading(true);
    setError(null);
    try {
      const [system, registry] = await Promise.all([
        EngineApi.engineSystemInfo(),
        EngineApi.engineRegistry(appliedOverride, force),
      ]);
      if (!mounted.current || number !== loadNumber.current) return;
      setMachine(system);
      setEntries(Array.isArray(registry) ? registry : []);
    } catch (failure) {
      if (mounted.current && number === loadNumber.current) setError(errorDetailText(failure));
    } finally {
      if (mounted.current && number === loadNumber.current) {
        setLoading(false);
        setRefreshing(false);
      }
    }
  };

  useEffect(() => {
    void load(false);
  }, [appliedOverride]);

  const filtered = filterRegistry(entries, appliedSearch, onlyFits);
  const recommended = recommendations(filtered, appliedSearch);
  const freeTagText = freeTag.trim();
  const query = appliedSearch.trim();

  return (
    <div
      class="mb-overlay"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div ref={dialog} class="mb-dialog" role="dialog" aria-modal="true" aria-label={t('mb.aria')} tabIndex={-1}>
        <header class="mb-head">
          <div>
            <h2 class="mb-title">{t('mb.title')}</h2>
            <p class="eng-muted" data-testid="mb-machine">
              {machine === null ? (
                t('mb.measuring')
              ) : (
                <>
                  <Icon name={machine.gpuName ? 'zap' : 'cpu'} size={12} />{' '}
                  {machine.gpuName
                    ? t('mb.gpuLine', {
                        name: machine.gpuName,
                        free: override !== null ? vramText.trim() : formatMb(machine.vramAvailableMb),
                        total: formatMb(machine.vramMb),
                      })
                    : t('mb.noGpu')}
                  {' · '}
                  {t('mb.ram', { total: formatMb(machine.totalRamMb), free: formatMb(machine.availableRamMb) })}
                </>
              )}
            </p>
          </div>
          <div class="mb-head__actions">
            <button
              type="button"
              class="button"
              aria-label={t('mb.refresh')}
              title={t('mb.refreshTitle', { host })}
              disabled={refreshing}
              data-spinning={refreshing ? 'true' : undefined}
              onClick={() => {
                setRefreshing(true);
                void load(true);
              }}
            >
              <Icon name="refresh" size={14} class="mb-refresh-icon" />
            </button>
            <button type="button" class="button" onClick={onClose}>
              {t('mb.close')}
            </button>
          </div>
        </header>

        <div class="mb-controls">
          <input
            type="search"
            class="mb-search"
            placeholder={t('mb.searchPlaceholder')}
            value={search}
            onInput={(event) => setSearch(event.currentTarget.value)}
          />
          <label class="mb-vram" title={t('mb.vramTitle')}>
            VRAM
            <input
              type="number"
              min={0}
              max={196608}
              step={512}
              placeholder={machine ? String(machine.vramMb) : '-'}
              value={vramText}
              onInput={(event) => setVramText(event.currentTarget.value)}
            />
            MB
          </label>
          {override !== null && (
            <button type="button" class="eng-link" onClick={() => setVramText('')}>
              {t('mb.reset')}
            </button>
          )}
          <label class="mb-fits">
            <input type="checkbox" checked={onlyFits} onChange={(event) => setOnlyFits(event.currentTarget.checked)} />
            {t('mb.onlyFits')}
          </label>
        </div>

        <div class="mb-list" data-testid="mb-list">
          {loading ? (
            <p class="eng-muted">{t('mb.loading', { host })}</p>
          ) : error !== null ? (
            <div class="eng-error" role="alert">
              <p>{t('mb.error', { error })}</p>
              <p>{t('mb.errorHint')}</p>
            </div>
          ) : filtered.length === 0 ? (
            <p class="eng-muted">
              {t('mb.nothing')}
              {query !== '' && t('mb.nothingQuery', { query })}
            </p>
          ) : (
            <>
              {recommended.length > 0 && (
                <section class="mb-recs" aria-label={t('mb.recommended')}>
                  <h3 class="mb-section-title">
                    <Icon name="gauge" size={14} /> {t('mb.recommended')}
                  </h3>
                  <div class="mb-recs__grid">
                    {recommended.map((entry, index) => {
                      const tag = entry.tagsWithFit[0]!;
                      const verdict = tag.fit?.verdict ?? '';
                      return (
                        <button
                          key={entry.name}
                          type="button"
                          class="mb-rec"
                          title={tag ? tagTooltip(tag) : entry.recommendationReason}
                          onClick={() => onPick(recommendationPick(entry))}
                        >
                          <span class="mb-rec__top" data-tone={verdict.startsWith('gpu') ? 'accent' : 'amber'}>
                            {t(RECOMMENDATION_LABELS[index]!)} · {verdictWord(verdict)}
                          </span>
                          <span class="eng-mono">{recommendationPick(entry)}</span>
                          <span class="eng-muted">{entry.recommendationReason}</span>
                        </button>
                      );
                    })}
                  </div>
                </section>
              )}
              {filtered.map((entry) => (
                <RegistryCard key={entry.name} entry={entry} preferredModel={preferredModel} onPick={onPick} />
              ))}
            </>
          )}
        </div>

        <footer class="mb-foot">
          <span class="eng-muted">{t('mb.orType')}</span>
          <input
            type="text"
            class="mb-free"
            placeholder={t('mb.customPlaceholder')}
            value={freeTag}
            onInput={(event) => setFreeTag(event.currentTarget.value)}
            onKeyDown={(event) => {
              if (event.key === 'Enter' && freeTagText !== '') {
                event.preventDefault();
                onPick(freeTagText);
              }
            }}
          />
          <button
            type="button"
            class="button button--primary"
            disabled={freeTagText === ''}
            onClick={() => onPick(freeTagText)}
          >
            {t('mb.useThis')}
          </button>
        </footer>
      </div>
    </div>
  );
}

function RegistryCard({
  entry,
  preferredModel,
  onPick,
}: {
  entry: RankedRegistryEntry;
  preferredModel: string;
  onPick: (model: string) => void;
}) {
  const active = isActiveEntry(preferredModel, entry);
  const tags = entry.tagsWithFit ?? [];
  const capabilities = entry.capabilities ?? [];
  return (
    <article class="mb-entry" data-active={active ? 'true' : undefined} data-testid="mb-entry">
      <div class="mb-entry__head">
        <span class="mb-entry__name">{entry.name}</span>
        <span class="eng-pill">{entry.recommendationLabel}</span>
        {active && (
          <span class="mb-active">
            <Icon name="check" size={12} /> {t('mb.active')}
          </span>
        )}
      </div>
      <p class="eng-muted">
        {t('mb.pulls', { count: entry.pullCountDisplay })}
        {entry.bestTag != null && t('mb.bestTag', { tag: entry.bestTag })}
        {capabilities.length > 0 && ` - ${capabilities.join(' - ')}`}
      </p>
      <p class="mb-entry__summary">{entry.summary}</p>
      <p class="eng-muted">{entry.recommendationReason}</p>
      <div class="mb-chips">
        {tags.length === 0 ? (
          <button
            type="button"
            class="mb-chip"
            data-verdict="cpu"
            data-active={preferredModel === entry.name ? 'true' : undefined}
            title={t('mb.defaultModel')}
            onClick={() => onPick(entry.name)}
          >
            latest
          </button>
        ) : (
          tags.map((tag) => {
            const pick = chipPick(entry, tag.size);
            const verdict = tag.fit?.verdict ?? '';
            return (
              <button
                key={tag.size}
                type="button"
                class="mb-chip"
                data-verdict={verdict}
                data-active={preferredModel === pick ? 'true' : undefined}
                data-best={tag.size === entry.bestTag ? 'true' : undefined}
                disabled={verdict === 'tooBig'}
                title={tagTooltip(tag)}
                onClick={() => onPick(pick)}
              >
                {chipLabel(entry, tag)}
              </button>
            );
          })
        )}
      </div>
    </article>
  );
}
