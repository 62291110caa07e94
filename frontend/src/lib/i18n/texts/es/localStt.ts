// Transcription on this computer.

import type { Texts } from '../types';
import type { en } from '../en/localStt';

export const es: Texts<typeof en> = {
  'local.provider': 'En este ordenador',
  'local.title': 'Transcripción en este ordenador',
  'local.desc': 'Funciona en tu ordenador. No se sube nada y no necesitas clave ni créditos.',
  'local.recommendedFor': 'Recomendado para este ordenador: {model}',
  'local.model.base': 'Base (multilingüe)',
  'local.model.large-v3-turbo-q5_0': 'Large v3 Turbo (más calidad)',
  'local.badge.recommended': 'Recomendado',
  'local.badge.installed': 'Instalado',
  'local.size': '{size} de descarga',
  'local.download': 'Descargar',
  'local.downloading': 'Descargando {percent}%',
  'local.remove': 'Quitar',
  'local.liveNote': 'El texto en directo llega con unos segundos de retraso, más lento que con Sonvale Cloud. Después puedes transcribir la grabación completa.',
  'local.noModelHint': 'Descarga un modelo para transcribir en este ordenador.',
  'local.noEngine': 'La transcripción en este ordenador no está disponible en esta versión de Sonvale.',
  'local.error.noModel': 'Descarga antes un modelo de transcripción: Ajustes > Transcripción.',
  'local.error.noEngine': 'Esta versión de Sonvale no puede transcribir en este ordenador.',
  'local.error.timeout': 'La transcripción en este ordenador dejó de responder y el texto en directo se ha detenido. El audio se sigue grabando.',
  'local.error.wavOnly': 'La transcripción en este ordenador solo funciona con grabaciones WAV.',
  'local.error.downloadFailed': 'La descarga del modelo falló: {error}',
  'local.lagging': 'La transcripción en este ordenador va por detrás de la llamada. Se pondrá al día en la próxima pausa o cuando pares.',
  'local.skipped': 'La transcripción en este ordenador no pudo seguir el ritmo: al texto en directo le falta de {from} a {to}. Transcribe la grabación después para completarlo.',
};
