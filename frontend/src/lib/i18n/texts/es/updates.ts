// Updates.

import type { Texts } from '../types';
import type { en } from '../en/updates';

export const es: Texts<typeof en> = {
  'upd.downloading': 'Descargando la actualización',
  'upd.verifying': 'Verificando la firma',
  'upd.installing': 'Instalando la actualización',
  'upd.title': 'Actualizaciones',
  'upd.subtitle': 'Busca e instala versiones firmadas de Sonvale.',
  'upd.loading': 'Cargando el estado de las actualizaciones…',
  'upd.release.abortFailed': 'No se pudo terminar de descartar la grabación. Vuelve a descartarla antes de empezar otra.',
  'upd.release.lockActive': 'El bloqueo de captura sigue activo, pero no hay ninguna grabación en curso. Vuelve a liberarlo cuando el dispositivo esté libre.',
  'upd.release.retryDiscard': 'Volver a descartar la grabación',
  'upd.release.retryRelease': 'Volver a liberar la captura',
  'upd.checking': 'Buscando…',
  'upd.check': 'Buscar actualizaciones',
  'upd.selectCheck': 'Pulsa «Buscar actualizaciones» para ver si hay una versión nueva.',
  'upd.queryingPrivate': 'Consultando la versión privada…',
  'upd.current': 'Sonvale está al día.',
  'upd.newVersion': 'Nueva versión: v{version}',
  'upd.published': 'Publicada el {date}',
  'upd.notesAria': 'Notas de la versión',
  'upd.finishCapture': 'Guarda o termina la grabación antes de instalar la actualización.',
  'upd.installingShort': 'Instalando…',
  'upd.install': 'Instalar actualización',
  'upd.progress': '{done} de {total}',
  'upd.err.recording': 'No se puede instalar mientras haya una grabación activa o guardándose.',
  'upd.err.network': 'No se pudo conectar con el servidor de actualizaciones. Revisa tu conexión y vuelve a intentarlo.',
  'upd.err.default': 'No se pudo completar la operación de actualización. Vuelve a intentarlo.',
};
