// Trying Tavrel without recording: which wiki it consults, that wiki's own
// instructions, and the general instructions as a working copy that takes
// effect only when the user applies it.

import { t, type TranslationKey } from '../../../lib/i18n';
import { WikiPicker, type PickerFolders, type PickerProject } from './WikiPicker';

export interface ConsultationProject extends PickerProject {
  prompt?: string;
}

export interface ConsultationSetupProps {
  projects: readonly ConsultationProject[];
  projectId: string | null;
  onProjectChange: (id: string | null) => void;
  onManageKnowledge: () => void;
  projectFolders?: PickerFolders;
  ragEnabled: boolean;
  /** The instructions in force (the copilot's system document). */
  document: string;
  /** The working copy being edited. */
  draft: string;
  onDraftChange: (text: string) => void;
  /** Makes the working copy the instructions in force. */
  onApply: (text: string) => void;
}

export function instructionStatusKey(draft: string, inForce: string): TranslationKey {
  if (draft !== inForce) return 'consult.pending';
  return inForce.trim() !== '' ? 'consult.inUse' : 'consult.noneApplied';
}

export function ConsultationSetup(props: ConsultationSetupProps) {
  const project = props.projects.find((p) => p.id === props.projectId) ?? null;
  const pending = props.draft !== props.document;
  return (
    <section class="consultation" aria-label={t('consult.aria')} data-testid="consultation-setup">
      <span class="badge" data-variant="muted">
        {t('consult.micOff')}
      </span>
      <p class="eyebrow">{t('consult.eyebrow')}</p>
      <h1 class="consultation__title">{t('consult.title')}</h1>
      <p class="consultation__description">{t('consult.description')}</p>

      <WikiPicker
        label={t('consult.consultIn')}
        projects={props.projects}
        selectedId={props.projectId}
        onChange={props.onProjectChange}
        onManage={props.onManageKnowledge}
        disabled={!props.ragEnabled}
        folders={props.projectFolders}
      />

      {project && (
        <div class="consultation__block">
          <h2 class="consultation__heading">
            {t('consult.baseInstructions', { name: project.name })}
            {!props.ragEnabled && t('consult.inactive')}
          </h2>
          <p class="consultation__note">{t(props.ragEnabled ? 'consult.appliedFromBase' : 'consult.notApplied')}</p>
          <textarea
            class="consultation__text"
            rows={3}
            readOnly
            aria-label={t('consult.baseInstructionsAria')}
            value={project.prompt?.trim() ? project.prompt : t('consult.noOwnInstructions')}
          />
        </div>
      )}

      {!props.ragEnabled && (
        <p class="consultation__note" role="status">
          {t('consult.ragOff')}
        </p>
      )}

      <div class="consultation__block">
        <label class="consultation__heading" for="consultation-instructions">
          {t('consult.globalInstructions')}{' '}
          <small>{t(props.ragEnabled ? 'consult.optionalCombined' : 'consult.optionalAlways')}</small>
        </label>
        <textarea
          id="consultation-instructions"
          class="consultation__text"
          rows={5}
          placeholder={t('consult.placeholder')}
          value={props.draft}
          onInput={(event) => props.onDraftChange(event.currentTarget.value)}
        />
        <p class="consultation__status" data-testid="consultation-status">
          {t(instructionStatusKey(props.draft, props.document))} {t('consult.keptSession')}
        </p>
        <button
          type="button"
          class="button button--primary"
          disabled={!pending}
          onClick={() => props.onApply(props.draft)}
        >
          {t('consult.apply')}
        </button>
      </div>
    </section>
  );
}
