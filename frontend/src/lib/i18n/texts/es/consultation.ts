// Consultation without recording.

import type { Texts } from '../types';
import type { en } from '../en/consultation';

export const es: Texts<typeof en> = {
  'consult.aria': 'Consulta sin grabar',
  'consult.micOff': 'Micrófono apagado · sin grabar',
  'consult.eyebrow': 'TAVREL · CONSULTA LIBRE',
  'consult.title': 'Pregunta. Contrasta. Ajusta las instrucciones.',
  'consult.description': 'Pregúntale al Tavrel sobre tu wiki y prueba instrucciones antes de tu próxima llamada. No se graba nada.',
  'consult.consultIn': 'Consultar en',
  'consult.baseInstructions': 'Instrucciones de la wiki · {name}',
  'consult.inactive': ' (inactiva)',
  'consult.appliedFromBase': 'Se aplican desde esta wiki',
  'consult.notApplied': 'No se aplican mientras la wiki esté desactivada.',
  'consult.baseInstructionsAria': 'Instrucciones de la wiki seleccionada',
  'consult.noOwnInstructions': 'Esta wiki no tiene instrucciones propias.',
  'consult.ragOff': 'La wiki está desactivada en Ajustes. No se consultará hasta que la actives.',
  'consult.globalInstructions': 'Instrucciones generales del Tavrel',
  'consult.optionalCombined': 'Opcional · se combinan con las instrucciones de la wiki',
  'consult.optionalAlways': 'Opcional · se aplican siempre',
  'consult.placeholder': 'Responde de forma breve y cita las fuentes que respaldan cada afirmación.',
  'consult.pending': 'Hay cambios pendientes; todavía no se usan en las peticiones.',
  'consult.inUse': 'Estas instrucciones están en uso.',
  'consult.noneApplied': 'No se aplica ninguna instrucción general.',
  'consult.keptSession': 'Se conservan durante esta sesión de Sonvale.',
  'consult.apply': 'Usar estas instrucciones',
};
